/*
 * Parses JSON with a callback that refuses to open any array or object at depth jsonNestingLimit
 * or deeper. The file readers get their text through readRegularFile. Both readers put either the
 * read failure's problem or the parse failure into the same optional error string.
 */
#include "platform/posix/JsonFile.h"

#include "platform/posix/Files.h"

namespace platform::posix {

using json = nlohmann::ordered_json;

std::optional<json> parseJSON(std::string_view text, std::string* error) {
    // The parser keeps its own stack on the heap; a value it is told to drop it skips without
    // building, whatever lies within.
    bool tooDeep = false;
    // Returning false makes the parser drop that container, but dropping an inner value alone
    // would still leave a valid result. tooDeep records the refusal so that the whole parse fails.
    const auto limitDepth = [&tooDeep](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= jsonNestingLimit) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // The final false turns exceptions off: invalid text yields a discarded value instead of
    // throwing.
    auto parsed = json::parse(text.begin(), text.end(), limitDepth, false);
    if (tooDeep || parsed.is_discarded()) {
        if (error != nullptr) {
            *error = tooDeep ? "nested too deeply" : "not valid JSON";
        }
        return std::nullopt;
    }
    return parsed;
}

namespace {

std::optional<json> parseContents(const FileContents& contents, std::string* error) {
    if (!contents) {
        if (error != nullptr) {
            *error = contents.problem();
        }
        return std::nullopt;
    }
    return parseJSON(contents.text, error);
}

} // namespace

std::optional<json> readJSONFile(const std::filesystem::path& file, std::size_t limit,
                                 std::string* error) {
    return parseContents(readRegularFile(file, limit), error);
}

std::optional<json> readJSONFileAt(int folder, const char* name, std::size_t limit,
                                   std::string* error) {
    return parseContents(readRegularFileAt(folder, name, limit), error);
}

} // namespace platform::posix
