#pragma once

// JSON from outside the program (a scene, a bundle's information file, the user defaults),
// parsed with a bound on how deeply arrays and objects may lie within one another, so that no
// reader, copy or destructor of a value recurses without bound.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// How many arrays and objects may lie within one another.
inline constexpr int jsonNestingLimit = 64;

// JSON text with arrays and objects at most `jsonNestingLimit` deep, or nothing with "not
// valid JSON" or "nested too deeply" in `error`. The parser builds nothing deeper. Object keys
// keep their order.
std::optional<nlohmann::ordered_json> parseJSON(std::string_view text,
                                                std::string* error = nullptr);
// The JSON in a regular file of at most `limit` bytes, read without blocking (readRegularFile)
// and parsed as above; `error` says what is wrong (the caller names the file).
std::optional<nlohmann::ordered_json> readJSONFile(const std::filesystem::path& file,
                                                   std::size_t limit, std::string* error = nullptr);
// The same for the entry `name` of the open folder `folder`, never through a symbolic link.
std::optional<nlohmann::ordered_json>
readJSONFileAt(int folder, const char* name, std::size_t limit, std::string* error = nullptr);

} // namespace platform::posix
