/*
 * Parses a line-based simulation script into ScriptAction values and plays them against a
 * simulated desktop. Each line is split into words, may start with a +SECONDS wait, and names a
 * verb. The verb is matched against a table of forms whose argument readers fill in the action.
 * readScript reads a whole file and stops at the first bad line; ScriptPlayer::playLines reads
 * lines from a descriptor as they arrive and skips bad ones. ScriptPlayer runs one queued action
 * at a time on the main loop, and await actions hold the queue until a condition, a new front
 * window or a timeout. SimulationPrinter prints timestamped lines and counts front-window changes,
 * and await front compares against that count.
 */
#include "platform/sim/SimulationScript.h"

#include "platform/posix/Files.h"
#include "platform/sim/PanelRenderer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <cerrno>
#include <unistd.h>

namespace platform::sim {

namespace {

// The longest wait or await a script may ask for, and the farthest pointer position.
constexpr double longestWait = 86400;
constexpr double farthestPoint = 1e6;
// What a typed line longer than a script may be is refused with.
constexpr std::string_view lineTooLong = "longer than 1 MiB";

using KeyName = SimEventInput::KeyName;

// Names for hold and release, matched exactly and case-sensitively against the word.
constexpr std::array<KeyName, 4> modifierKeys = {{
    {"cmd", SimEventInput::command},
    {"shift", SimEventInput::shift},
    {"option", SimEventInput::option},
    {"control", SimEventInput::control},
}};

// Linear search that returns the code of the first entry whose name equals `name`, or none; serves
// both the modifier table and SimEventInput::keyNames.
template <std::size_t N>
std::optional<std::uint16_t> keyCode(const std::array<KeyName, N>& keys, std::string_view name) {
    for (const KeyName& key : keys) {
        if (key.name == name) {
            return key.keyCode;
        }
    }
    return std::nullopt;
}

// A plain decimal (digits, then optionally a point and digits), with a sign when `signedValue`;
// within `limit` of zero.
std::optional<double> decimal(std::string_view text, bool signedValue, double limit) {
    // The shape is checked on a copy without the sign, and the number is then parsed from the full
    // text. With a sign allowed, "-1.5" gives whole "1" and fraction "5", which passes, and parses
    // as -1.5. "1.", ".5" and "1e3" fail the shape check. Without a sign allowed, a leading '-'
    // stays in `whole` and fails it.
    std::string_view digits = text;
    if (signedValue && !digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    const auto point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
    const auto allDigits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!allDigits(whole) || !allDigits(fraction)) {
        return std::nullopt;
    }
    double value = 0;
    // Parsed from `text`, not `digits`, so a leading '-' is kept in the value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The limit is inclusive: with longestWait 86400, "86400" passes and "86400.5" is refused.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        std::fabs(value) > limit) {
        return std::nullopt;
    }
    return value;
}

// A whole number of plain digits from `low` to `high`.
std::optional<std::uint64_t> whole(std::string_view text, std::uint64_t low, std::uint64_t high) {
    // An empty word, trailing characters or an overflowing value are refused, and so is anything
    // outside [low, high]: with low 1, "0" is refused, and "007" reads as 7.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The words of a line up to its comment; a quoted word may hold spaces and '#'. False for an
// unterminated quote.
bool words(std::string_view text, std::vector<std::string>& out) {
    // Words are separated by space, tab or CR, and a '#' outside quotes ends the line. A quote
    // runs to the next quote with no escapes, so "" gives an empty word. An unquoted word also
    // ends at '"': abc"d e" gives "abc" and "d e". Words are appended to `out`, which is not
    // cleared.
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            const auto close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            // The quotes are dropped, and an empty pair still adds an empty word, which some
            // readers then refuse.
            out.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' &&
                   text[end] != '\r' && text[end] != '#' && text[end] != '"') {
                ++end;
            }
            out.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return true;
}

// Words of a line.
using Words = std::span<const std::string>;

// The words as a line would have them, in quotes where they need them.
std::string joined(Words words) {
    // Used for the action's printed text and for error messages. A word holding a space, tab or
    // '#', or an empty word, is quoted so that splitting the text again gives the same words.
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) {
            text += ' ';
        }
        const bool quote = word.find_first_of(" \t#") != std::string::npos || word.empty();
        text += quote ? "\"" + word + "\"" : word;
    }
    return text;
}

std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// ---- Arguments

// A kind of argument: how many words it takes and how it reads them into the action. A reader
// that refuses its words says why in `error`, or leaves `error` empty when the words do not fit
// the action at all: the line is then answered with what the action expects.
struct Argument {
    using Reader = bool (*)(Words words, ScriptAction& action, std::string& error);
    // How many words the reader is handed; fits, readForm and wordsTaken all step through a line
    // by this count.
    std::size_t words;
    // Called with exactly `words` words. It returns false to refuse them, with `error` set or left
    // empty as described above.
    Reader read;
    // It may be left out; only the last word of a form may be.
    bool optional = false;
};

// Shared by readModifier and readKey. It stores the table's key code for the first word, or names
// the unknown word in `error`.
template <std::size_t N>
bool readKeyName(const std::array<KeyName, N>& keys, const char* what, Words words,
                 ScriptAction& action, std::string& error) {
    const auto code = keyCode(keys, words[0]);
    if (!code) {
        error = std::string("unknown ") + what + " " + inQuotes(words[0]);
        return false;
    }
    action.keyCode = *code;
    return true;
}

// Whether the word is `second` rather than `first`; none, said in `error`, when it is neither.
std::optional<bool> eitherWord(Words words, std::string_view first, std::string_view second,
                               std::string& error) {
    if (words[0] != first && words[0] != second) {
        error = "expected " + std::string(first) + " or " + std::string(second) + ", not " +
                inQuotes(words[0]);
        return std::nullopt;
    }
    // True for `second`: eitherWord(words, "on", "off", error) gives true for "off".
    return words[0] == second;
}

bool readModifier(Words words, ScriptAction& action, std::string& error) {
    return readKeyName(modifierKeys, "modifier", words, action, error);
}

bool readKey(Words words, ScriptAction& action, std::string& error) {
    return readKeyName(SimEventInput::keyNames, "key", words, action, error);
}

bool readPosition(Words words, ScriptAction& action, std::string& error) {
    const auto x = decimal(words[0], true, farthestPoint);
    const auto y = decimal(words[1], true, farthestPoint);
    if (!x || !y) {
        error = "bad position " + inQuotes(words[0] + " " + words[1]);
        return false;
    }
    action.location = {*x, *y};
    return true;
}

bool readRightButton(Words words, ScriptAction& action, std::string& error) {
    if (words[0] != "right") {
        error = "unknown button " + inQuotes(words[0]);
        return false;
    }
    action.flag = true;
    return true;
}

bool readOnOff(Words words, ScriptAction& action, std::string& error) {
    // `off` is true for "off", so the flag ends up true for "on". If the word is neither, `error`
    // is set, the flag is false and the read fails.
    const auto off = eitherWord(words, "on", "off", error);
    action.flag = off && !*off;
    return off.has_value();
}

bool readSystemOrScreens(Words words, ScriptAction& action, std::string& error) {
    // The flag is true for "screens"; performShell turns it into SleepSource::screens, and false
    // into SleepSource::system.
    const auto screens = eitherWord(words, "system", "screens", error);
    action.flag = screens.value_or(false);
    return screens.has_value();
}

bool readApplication(Words words, ScriptAction& action, std::string&) {
    // Only a quoted "" can be empty. It is refused with no error, so the line is answered with
    // "launch expects an application". The word is later compared with the scene's bundle
    // identifiers.
    action.application = words[0];
    return !words[0].empty();
}

bool readPermission(Words words, ScriptAction& action, std::string& error) {
    if (words[0] == "accessibility") {
        action.permission = ScriptAction::Permission::accessibility;
    } else if (words[0] == "screen-recording") {
        action.permission = ScriptAction::Permission::screenRecording;
    } else {
        error = "unknown permission " + inQuotes(words[0]);
        return false;
    }
    return true;
}

bool readDisplayAndSpace(Words words, ScriptAction& action, std::string& error) {
    // A display is 1 to 0xFFFFFFFF so it fits the uint32 field, and a Space is 1 or more; zero is
    // refused for both. One message covers either failure.
    const auto display = whole(words[0], 1, 0xFFFFFFFF);
    const auto space = whole(words[1], 1, std::numeric_limits<std::uint64_t>::max());
    if (!display || !space) {
        error = "bad display or Space " + inQuotes(words[0] + " " + words[1]);
        return false;
    }
    action.display = static_cast<std::uint32_t>(*display);
    action.space = *space;
    return true;
}

bool readDisplay(Words words, ScriptAction& action, std::string& error) {
    const auto id = whole(words[0], 1, 0xFFFFFFFF);
    if (!id) {
        error = "bad display " + inQuotes(words[0]);
        return false;
    }
    action.display = static_cast<std::uint32_t>(*id);
    return true;
}

bool readFrame(Words words, ScriptAction& action, std::string& error) {
    // x and y may be negative, while w and h take no sign and must be above zero. "0" passes
    // decimal, so the later test refuses it. Each value is limited to farthestPoint in size.
    const auto x = decimal(words[0], true, farthestPoint);
    const auto y = decimal(words[1], true, farthestPoint);
    const auto w = decimal(words[2], false, farthestPoint);
    const auto h = decimal(words[3], false, farthestPoint);
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) {
        error = "bad frame " + inQuotes(joined(words));
        return false;
    }
    action.frame = SwitcherCore::Rect(*x, *y, *w, *h);
    return true;
}

bool readName(Words words, ScriptAction& action, std::string&) {
    // An empty title is refused with no error, which answers the line with the action's usage.
    action.name = words[0];
    return !words[0].empty();
}

bool readPNGFile(Words words, ScriptAction& action, std::string&) {
    action.name = words[0];
    // At least one character must come before ".png", so "a.png" passes and ".png" fails. The
    // check is case-sensitive, and a refusal leaves `error` empty.
    return words[0].size() > 4 && words[0].ends_with(".png");
}

bool readSeconds(Words words, ScriptAction& action, std::string& error) {
    // Zero is refused here, although decimal accepts it. The reader runs only when the optional
    // seconds word is present; otherwise `action.seconds` keeps the default ScriptAction gives it.
    const auto seconds = decimal(words[0], false, longestWait);
    if (!seconds || *seconds <= 0) {
        error = "bad time " + inQuotes(words[0]) + ": expected seconds above 0";
        return false;
    }
    action.seconds = *seconds;
    return true;
}

namespace argument {
// rightButton and seconds are the optional kinds, and each appears only as the last word of its
// forms.
constexpr Argument modifier{1, readModifier};
constexpr Argument key{1, readKey};
constexpr Argument position{2, readPosition};
constexpr Argument rightButton{1, readRightButton, true};
constexpr Argument onOff{1, readOnOff};
constexpr Argument systemOrScreens{1, readSystemOrScreens};
constexpr Argument application{1, readApplication};
constexpr Argument permission{1, readPermission};
constexpr Argument displayAndSpace{2, readDisplayAndSpace};
constexpr Argument display{1, readDisplay};
constexpr Argument frame{4, readFrame};
// The title of a menu item or of a button.
constexpr Argument name{1, readName};
constexpr Argument pngFile{1, readPNGFile};
constexpr Argument seconds{1, readSeconds, true};
} // namespace argument

// ---- Actions

// A word of an action's form: a fixed word, or an argument.
struct FormWord {
    // A default FormWord has neither a fixed word nor an argument; absent() treats it as the end
    // of a form's words.
    constexpr FormWord() = default;
    constexpr FormWord(const char* fixed) : fixed(fixed) {}
    constexpr FormWord(const Argument& argument) : argument(&argument) {}

    bool absent() const { return fixed.empty() && argument == nullptr; }
    // A fixed word always takes one word of the line.
    std::size_t words() const { return argument != nullptr ? argument->words : 1; }

    std::string_view fixed{};
    const Argument* argument = nullptr;
};

// One way to write an action: its first word, and the words after it.
struct ActionForm {
    // The verb; several forms may share it, as "display", "menu" and "await" do.
    std::string_view action;
    ScriptAction::Kind kind;
    // Slots a form does not use stay default, that is absent, so a form has at most two form
    // words.
    std::array<FormWord, 2> words{};
};

// Every form of every action. An action may have several forms, told apart by their fixed
// words or by how many words they take. A new action adds its forms here and what it expects
// to `actionUsages`; a new kind of argument adds a reader and an `Argument`.
constexpr ActionForm actionForms[] = {
    {"hold", ScriptAction::Kind::hold, {argument::modifier}},
    {"release", ScriptAction::Kind::release, {argument::modifier}},
    {"press", ScriptAction::Kind::press, {argument::key}},
    {"point", ScriptAction::Kind::point, {argument::position}},
    {"click", ScriptAction::Kind::click, {argument::rightButton}},
    {"secure-input", ScriptAction::Kind::secureInput, {argument::onOff}},
    {"launch", ScriptAction::Kind::launch, {argument::application}},
    {"quit", ScriptAction::Kind::quit, {argument::application}},
    {"grant", ScriptAction::Kind::grant, {argument::permission}},
    {"revoke", ScriptAction::Kind::revoke, {argument::permission}},
    {"sleep", ScriptAction::Kind::sleep, {argument::systemOrScreens}},
    {"wake", ScriptAction::Kind::wake, {argument::systemOrScreens}},
    {"lock", ScriptAction::Kind::lock},
    {"unlock", ScriptAction::Kind::unlock},
    {"reopen", ScriptAction::Kind::reopen},
    {"space", ScriptAction::Kind::space, {argument::displayAndSpace}},
    {"display", ScriptAction::Kind::display, {argument::display, argument::frame}},
    {"display", ScriptAction::Kind::displayOff, {argument::display, "off"}},
    {"menu", ScriptAction::Kind::menuOpen, {"open"}},
    {"menu", ScriptAction::Kind::menuClose, {"close"}},
    {"menu", ScriptAction::Kind::menuChoose, {"choose", argument::name}},
    {"alert", ScriptAction::Kind::alertChoose, {"choose", argument::name}},
    {"setup", ScriptAction::Kind::setupChoose, {"choose", argument::name}},
    {"signal", ScriptAction::Kind::signalTerm, {"term"}},
    {"capture", ScriptAction::Kind::capturePanel, {"panel", argument::pngFile}},
    {"await", ScriptAction::Kind::awaitFront, {"front", argument::seconds}},
    {"await", ScriptAction::Kind::awaitReady, {"ready", argument::seconds}},
    {"await", ScriptAction::Kind::awaitPanel, {"panel", argument::seconds}},
    {"await", ScriptAction::Kind::awaitUpdate, {"update", argument::seconds}},
};

// What each action expects, said when the words after it fit none of its forms.
struct ActionUsage {
    // parseScriptLine looks the verb up in this table before it looks at any form, so a verb with
    // forms but no entry here is reported as an unknown action.
    std::string_view action;
    std::string_view expects;
    // Its first word names a thing among several ("await front"): one that no form has is
    // named as unknown ("unknown await \"soon\"") rather than answered with what it expects.
    bool namesFirstWord = false;
};

// One entry per verb, giving the text used in "VERB expects …".
constexpr ActionUsage actionUsages[] = {
    {"hold", "cmd, shift, option or control"},
    {"release", "cmd, shift, option or control"},
    {"press", "a key"},
    {"point", "X Y"},
    {"click", "nothing or right"},
    {"secure-input", "on or off"},
    {"launch", "an application"},
    {"quit", "an application"},
    {"grant", "accessibility or screen-recording"},
    {"revoke", "accessibility or screen-recording"},
    {"sleep", "system or screens"},
    {"wake", "system or screens"},
    {"lock", "nothing"},
    {"unlock", "nothing"},
    {"reopen", "nothing"},
    {"space", "DISPLAY SPACE"},
    {"display", "ID X Y W H or ID off"},
    {"menu", "open, close or choose \"TITLE\""},
    {"alert", "choose \"BUTTON\""},
    {"setup", "choose \"BUTTON\""},
    {"signal", "term", true},
    {"capture", "panel FILE.png"},
    {"await", "ready, panel, front or update and at most a number of seconds", true},
};

// How many words a form takes: at least, at most.
std::pair<std::size_t, std::size_t> wordsTaken(const ActionForm& form) {
    // Only a required word moves `least` up to `most`. For "await front": "front" gives {1, 1},
    // and the optional seconds make it {1, 2}. The display frame form gives {5, 5}, "lock" gives
    // {0, 0} and "click" gives {0, 1}.
    std::size_t least = 0;
    std::size_t most = 0;
    for (const FormWord& word : form.words) {
        if (word.absent()) {
            break;
        }
        most += word.words();
        if (word.argument == nullptr || !word.argument->optional) {
            least = most;
        }
    }
    return {least, most};
}

// Whether `words` are as many as the form takes and have its fixed words where it has them.
bool fits(const ActionForm& form, Words words) {
    // The word count is checked first. "menu choose Open" has two words and is refused at once by
    // the one-word menuOpen form.
    const auto [least, most] = wordsTaken(form);
    if (words.size() < least || words.size() > most) {
        return false;
    }
    std::size_t at = 0;
    // Only fixed words are compared, in order; argument words are left for their readers. The loop
    // stops when the words run out, which can only leave off an optional last argument.
    for (const FormWord& word : form.words) {
        if (word.absent() || at == words.size()) {
            break;
        }
        if (!word.fixed.empty() && words[at] != word.fixed) {
            return false;
        }
        at += word.words();
    }
    return true;
}

// Reads the arguments of `form` from `words`, which fit it.
bool readForm(const ActionForm& form, Words words, ScriptAction& action, std::string& error) {
    // The kind is set before any reader runs, and each reader gets its own slice of the words. The
    // first reader that refuses ends the read, and its error stands.
    action.kind = form.kind;
    std::size_t at = 0;
    for (const FormWord& word : form.words) {
        if (word.absent() || at == words.size()) {
            break;
        }
        if (word.argument != nullptr &&
            !word.argument->read(words.subspan(at, word.words()), action, error)) {
            return false;
        }
        at += word.words();
    }
    return true;
}

// The form of the action `usage` is of that `words` fit. None when they fit no form: with
// what is wrong in `error`, or with `error` empty when the action's usage is the answer.
const ActionForm* formOf(const ActionUsage& usage, Words words, std::string& error) {
    // Every form of the verb is scanned, and the first fitting one in table order is kept. `least`
    // and `most` span all of the verb's forms, so that a wrong count can be told apart from an
    // unknown first word.
    std::size_t least = std::numeric_limits<std::size_t>::max();
    std::size_t most = 0;
    const ActionForm* fitting = nullptr;
    for (const ActionForm& form : actionForms) {
        if (form.action != usage.action) {
            continue;
        }
        const auto [formLeast, formMost] = wordsTaken(form);
        least = std::min(least, formLeast);
        most = std::max(most, formMost);
        if (fitting == nullptr && fits(form, words)) {
            fitting = &form;
        }
    }
    // As many words as some form takes, but a first word none has: an action whose first word
    // names a thing says which it does not know. Otherwise the usage is the answer.
    if (fitting == nullptr && usage.namesFirstWord && words.size() >= least &&
        words.size() <= most) {
        error = "unknown " + std::string(usage.action) + " " + inQuotes(words[0]);
    }
    return fitting;
}

} // namespace

std::optional<ScriptAction> parseScriptLine(std::string_view text, std::size_t line,
                                            std::string& error) {
    // An empty `error` together with no action means a blank or comment-only line, and both
    // callers skip it.
    error.clear();
    std::vector<std::string> parts;
    if (!words(text, parts)) {
        error = "a quote is not closed";
        return std::nullopt;
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    ScriptAction action;
    action.line = line;
    std::size_t first = 0;
    // "+1.5 press a" waits 1.5 seconds before the press. "+0" passes as no wait, and a bare "+"
    // fails because its digits are empty.
    if (parts[0].starts_with('+')) {
        const auto wait = decimal(std::string_view(parts[0]).substr(1), false, longestWait);
        if (!wait) {
            error = "bad wait " + inQuotes(parts[0]) + ": expected +SECONDS";
            return std::nullopt;
        }
        action.wait = *wait;
        first = 1;
        // Checked only after the wait parses, so "+x" alone reports the bad wait rather than the
        // missing action.
        if (parts.size() == 1) {
            error = "a wait needs an action after it";
            return std::nullopt;
        }
    }
    const std::string& verb = parts[first];
    const Words arguments = Words(parts).subspan(first + 1);
    // The text starts at the verb and leaves out the wait. It is printed when the action runs, and
    // awaitCondition relies on it beginning with the verb.
    action.text = joined(Words(parts).subspan(first));
    const auto usage = std::find_if(std::begin(actionUsages), std::end(actionUsages),
                                    [&](const ActionUsage& u) { return u.action == verb; });
    if (usage == std::end(actionUsages)) {
        error = "unknown action " + inQuotes(verb);
        return std::nullopt;
    }
    const ActionForm* form = formOf(*usage, arguments, error);
    if (form != nullptr && readForm(*form, arguments, action, error)) {
        return action;
    }
    // formOf and the readers leave `error` empty when the words fit no form at all; the usage is
    // the answer then.
    if (error.empty()) {
        error = verb + " expects " + std::string(usage->expects);
    }
    return std::nullopt;
}

std::optional<std::string> checkScriptAction(const ScriptAction& action, const Desktop& desktop) {
    // Only launch and quit name something that can be checked against the scene; every other kind
    // passes.
    if (action.kind != ScriptAction::Kind::launch && action.kind != ScriptAction::Kind::quit) {
        return std::nullopt;
    }
    const Scene scene = desktop.scene();
    // Processes are matched by bundle identifier whether or not they have terminated, so a quit
    // application can still be launched. The check uses the scene as it is when the line is read.
    const bool known =
        std::any_of(scene.processes.begin(), scene.processes.end(),
                    [&](const ProcessSpec& p) { return p.bundleIdentifier == action.application; });
    if (known) {
        return std::nullopt;
    }
    return "no application " + inQuotes(action.application) + " in the scene";
}

std::optional<std::vector<ScriptAction>> readScript(const std::filesystem::path& path,
                                                    const Desktop& desktop, ScriptError& error) {
    const auto contents = posix::readRegularFile(path, scriptLimit);
    if (!contents) {
        error = {0, contents.problem()};
        return std::nullopt;
    }
    std::vector<ScriptAction> actions;
    std::string_view rest = contents.text;
    // Blank and comment lines are counted too, so the numbers match the file. A last line with no
    // newline is still parsed, and a final newline adds no empty line. A CR before the newline is
    // dropped, because words treats it as a space.
    for (std::size_t line = 1; !rest.empty(); ++line) {
        const auto end = rest.find('\n');
        const std::string_view text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string problem;
        auto action = parseScriptLine(text, line, problem);
        // The first bad line ends the read with its number, and no actions are returned.
        if (!problem.empty()) {
            error = {line, problem};
            return std::nullopt;
        }
        if (!action) {
            continue;
        }
        if (auto unknown = checkScriptAction(*action, desktop)) {
            error = {line, *unknown};
            return std::nullopt;
        }
        actions.push_back(std::move(*action));
    }
    return actions;
}

// ---- The printer

SimulationPrinter::SimulationPrinter(std::shared_ptr<Desktop> desktop, Clock& clock, std::FILE* out,
                                     double origin)
    : desktop_(std::move(desktop)), clock_(clock), out_(out), origin_(origin),
      front_(desktop_->frontWindow()) {
    // The listener captures `this`, and the destructor removes it.
    listener_ = desktop_->addListener([this](const Event& event) {
        switch (event.kind) {
        // What the application shows: its details are the lines to print.
        case EventKind::windowOrderedFront:
        case EventKind::windowOrderedOut:
        case EventKind::windowContentChanged:
        case EventKind::menuOpened:
        case EventKind::menuClosed:
        case EventKind::menuItemChanged:
            // The event's detail is printed as it is.
            print(event.detail);
            break;
        default:
            // Any change of the model may bring another window to the front: a Space switch
            // lands, a window is raised, minimized or closed, an application quits or hides.
            if (isChange(event.kind)) {
                // Any other kind for which isChange holds leads to noticeFront, which decides
                // whether the front really changed.
                noticeFront();
            }
            break;
        }
    });
}

SimulationPrinter::~SimulationPrinter() {
    // Removed so that the listener, which captures `this`, is not called after the printer is
    // gone.
    desktop_->removeListener(listener_);
}

void SimulationPrinter::print(std::string_view text) {
    // The mutex keeps lines from different callers whole. The time is in seconds since `origin_`,
    // with two decimals. The text is passed with its length because a string_view need not end in
    // a null.
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "[%.2f] %.*s\n", clock_.uptimeSeconds() - origin_,
                 static_cast<int>(text.size()), text.data());
    // Flushed on each line so that output appears while the simulation runs.
    std::fflush(out_);
}

std::uint64_t SimulationPrinter::frontChanges() const {
    std::lock_guard lock(mutex_);
    // The count only grows; the player saves it and later asks whether it has grown.
    return frontChanges_;
}

void SimulationPrinter::setFrontHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void SimulationPrinter::noticeFront() {
    // Asked of the desktop before the lock is taken.
    const auto front = desktop_->frontWindow();
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // A window (or a window-less application) that was not in front; a new title is no
        // news.
        const bool same =
            front && front_ && front->pid == front_->pid && front->window == front_->window;
        // No front window is recorded but not counted. A window with the same pid and window as
        // before is not counted either, even if its title has changed.
        if (!front || same) {
            front_ = front;
            return;
        }
        front_ = front;
        ++frontChanges_;
        // The hook is copied under the lock and called only after the lock is released and the
        // line is printed. Both print and setFrontHook take the same mutex, so calling the hook
        // under the lock could deadlock.
        hook = hook_;
    }
    // A window-less application is printed by its name only.
    print(front->window ? "front: " + front->application + " " + inQuotes(front->title)
                        : "front: " + front->application);
    if (hook) {
        hook();
    }
}

// ---- The player

ScriptPlayer::ScriptPlayer(SimHost& sim, SimulationPrinter& printer, std::function<void(int)> onEnd)
    : sim_(sim), desktop_(sim.sharedDesktop()), events_(sim.eventInput()),
      scheduler_(sim.host().scheduler), printer_(printer), onEnd_(std::move(onEnd)) {}

void ScriptPlayer::play(std::vector<ScriptAction> actions) {
    // Actions are appended, so play may be called again while earlier ones are still queued. The
    // front count is saved so that a first "await front" measures changes from here.
    scheduler_.assertMainThread("ScriptPlayer.play");
    queue_.insert(queue_.end(), std::make_move_iterator(actions.begin()),
                  std::make_move_iterator(actions.end()));
    frontsBefore_ = printer_.frontChanges();
    next();
}

void ScriptPlayer::playLines(int fd, std::FILE* errors) {
    scheduler_.assertMainThread("ScriptPlayer.playLines");
    // While `reading_` is true, an empty queue does not end the script, because more lines may
    // still arrive.
    fd_ = fd;
    errors_ = errors;
    reading_ = true;
    frontsBefore_ = printer_.frontChanges();
    // Callbacks reach the player only through weak_from_this, so they run only while the player is
    // owned by a shared_ptr and still alive.
    watch_ = scheduler_.mainLoop().watchReadable(fd, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->readLines();
        }
    });
}

void ScriptPlayer::readLines() {
    char buffer[4096];
    // Reads at most 4096 bytes at a time, and a line may span many reads through `partial_`. A
    // count of 0 is the end of input, and so is any error other than EINTR or EAGAIN.
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    std::string_view rest(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (skippingLine_) {
            // The rest of a line refused as too long is dropped.
        } else if (partial_.size() + piece.size() > scriptLimit) {
            // Refused as soon as it is known to be too long, not when it ends.
            ++lineNumber_;
            // The line is counted here, and `skippingLine_` stops its closing newline from
            // counting it again through takeLine.
            refuseLine(lineTooLong);
            partial_.clear();
            skippingLine_ = true;
        } else {
            // Grown as a string grows, but never past the limit.
            const std::size_t size = partial_.size() + piece.size();
            if (size > partial_.capacity()) {
                // Capacity doubles up to scriptLimit. With capacity 4096 and size 5000, the
                // reservation is max(5000, 8192) = 8192.
                partial_.reserve(std::min(std::max(size, 2 * partial_.capacity()), scriptLimit));
            }
            partial_.append(piece);
        }
        // A newline completes the line. A refused line is not parsed, and the skip ends with it.
        if (end != std::string_view::npos) {
            if (!skippingLine_) {
                takeLine();
            }
            skippingLine_ = false;
        }
    }
    const bool atEnd = count <= 0;
    if (atEnd) {
        // A last line with no newline is still parsed at the end of input; a refused line was
        // already cleared and is not parsed.
        if (!partial_.empty()) {
            takeLine();
        }
        reading_ = false;
        watch_.cancel();
    }
    // Starts any actions just queued, or finishes with 0 once input has ended and the queue is
    // empty.
    next();
}

void ScriptPlayer::takeLine() {
    // Every line advances the count, including blank, comment and refused ones, so errors name the
    // line as it was typed.
    ++lineNumber_;
    std::string problem;
    auto action = parseScriptLine(partial_, lineNumber_, problem);
    partial_.clear();
    if (action && problem.empty()) {
        if (auto unknown = checkScriptAction(*action, *desktop_)) {
            problem = *unknown;
        }
    }
    // Unlike readScript, a bad line is reported and skipped, and the script goes on.
    if (!problem.empty()) {
        refuseLine(problem);
    } else if (action) {
        queue_.push_back(std::move(*action));
    }
}

void ScriptPlayer::refuseLine(std::string_view problem) {
    // Uses `lineNumber_` as it stands, so it must be called after the line has been counted.
    std::fprintf(errors_, "script line %zu: %.*s (skipped)\n", lineNumber_,
                 static_cast<int>(problem.size()), problem.data());
    std::fflush(errors_);
}

void ScriptPlayer::next() {
    // `busy_` stays true from here until the action completes or its await ends, so only one
    // action is in flight at a time.
    if (busy_ || ended_) {
        return;
    }
    if (queue_.empty()) {
        if (!reading_) {
            finish(0);
        }
        return;
    }
    busy_ = true;
    // The wait of the next action counts from when the previous action completed. The action is
    // taken from the queue only when the timer fires.
    scheduler_.mainLoop().postAfter(queue_.front().wait, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_) {
            return;
        }
        ScriptAction action = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->currentLine_ = action.line;
        using Kind = ScriptAction::Kind;
        // An await returns with `busy_` still true; continueAfterAwait or finish ends it.
        switch (action.kind) {
        case Kind::awaitFront:
            self->awaitFront(action);
            return;
        case Kind::awaitReady:
            self->awaitCondition(action, self->hooks_.ready, "not ready");
            return;
        case Kind::awaitPanel:
            self->awaitCondition(action, self->hooks_.panel, "no panel");
            return;
        case Kind::awaitUpdate:
            self->awaitCondition(action, self->hooks_.update, "no update offered");
            return;
        default:
            break;
        }
        // Saved before the action runs, so a following "await front" is met by a front change this
        // action causes.
        self->frontsBefore_ = self->printer_.frontChanges();
        self->printer_.print(action.text);
        // False means finish has already run, so `busy_` is left set and nothing further is
        // posted.
        if (!self->perform(action)) {
            return;
        }
        self->lastLine_ = action.line;
        self->busy_ = false;
        self->next();
    });
}

bool ScriptPlayer::perform(const ScriptAction& action) {
    using Kind = ScriptAction::Kind;
    switch (action.kind) {
    case Kind::hold:
    case Kind::release:
        // Hold and release send the same key code, with down true only for hold.
        events_.modifier(action.keyCode, action.kind == Kind::hold);
        break;
    case Kind::press:
        events_.press(action.keyCode);
        break;
    case Kind::point:
        events_.pointer(EventType::mouseMoved, action.location);
        break;
    case Kind::click: {
        // Both clicks happen at the current pointer position, with the button going down and then
        // up.
        const SwitcherCore::Point at = events_.pointerLocation();
        if (action.flag) {
            events_.pointer(EventType::rightMouseDown, at);
            events_.pointer(EventType::rightMouseUp, at);
        } else {
            events_.pointer(EventType::leftMouseDown, at);
            events_.pointer(EventType::leftMouseUp, at);
        }
        break;
    }
    case Kind::secureInput:
        desktop_->setSecureInput(action.flag);
        break;
    case Kind::launch: {
        // A running instance comes to the front; otherwise a new process of the application.
        const Scene scene = desktop_->scene();
        const ProcessSpec* known = nullptr;
        for (const ProcessSpec& p : scene.processes) {
            // The first matching process is kept unless a later running one replaces it. The
            // choice ends as the last running match, or the first match if none is running.
            if (p.bundleIdentifier == action.application && (!known || !p.terminated)) {
                known = &p;
            }
        }
        if (known == nullptr) {
            printer_.print("launch " + action.application + ": no such application");
            break;
        }
        std::int32_t pid = known->pid;
        if (known->terminated) {
            // The stopped process's spec is copied and launched again under a new pid, unhidden
            // and with the current wall-clock time as its launch date.
            ProcessSpec process = *known;
            process.pid = nextLaunchPid(scene);
            process.terminated = false;
            process.hidden = false;
            process.launchDate = scheduler_.clock().wallTime();
            pid = process.pid;
            desktop_->launch(std::move(process));
        }
        desktop_->setFrontmost(pid);
        break;
    }
    case Kind::quit: {
        bool quit = false;
        for (const RunningApplication& app : desktop_->runningApplications()) {
            if (app.bundleIdentifier == action.application) {
                // terminate is written first so it is called for every match even after one has
                // succeeded; with `quit` first, || would skip the rest.
                quit = desktop_->terminate(app.pid) || quit;
            }
        }
        if (!quit) {
            printer_.print("quit " + action.application + ": not running");
        }
        break;
    }
    case Kind::signalTerm:
        // Without a handler, the script ends with status 1, and returning false keeps next from
        // going on.
        if (!hooks_.signalTerm) {
            printer_.print(action.text + ": not available in this program");
            finish(1);
            return false;
        }
        hooks_.signalTerm();
        break;
    case Kind::capturePanel:
        capturePanel(action);
        break;
    default:
        performShell(action);
        break;
    }
    return true;
}

void ScriptPlayer::performShell(const ScriptAction& action) {
    using Kind = ScriptAction::Kind;
    const bool accessibility = action.permission == ScriptAction::Permission::accessibility;
    // Picks the accessibility trust or the screen-capture permission from the action's permission;
    // the results of these calls are not checked.
    const auto permit = [&](bool allowed) {
        return accessibility ? desktop_->setAccessibilityTrusted(allowed)
                             : desktop_->editScreenCapture(
                                   [allowed](ScreenCaptureSpec& c) { c.permitted = allowed; });
    };
    const auto source = action.flag ? Desktop::SleepSource::screens : Desktop::SleepSource::system;
    // Why the action did nothing, when it did nothing.
    std::string_view why;
    // Records the reason only when the desktop call reports that it did nothing; the reason is
    // then printed after the action's text.
    const auto unless = [&why](bool done, std::string_view reason) {
        if (!done) {
            why = reason;
        }
    };
    switch (action.kind) {
    case Kind::grant:
    case Kind::revoke:
        permit(action.kind == Kind::grant);
        break;
    case Kind::sleep:
        // Sleep and wake act on the source read from the system or screens word.
        unless(desktop_->setAsleep(source, true), "asleep already");
        break;
    case Kind::wake:
        unless(desktop_->setAsleep(source, false), "awake already");
        break;
    case Kind::lock:
    case Kind::unlock:
        desktop_->setScreenLocked(action.kind == Kind::lock);
        break;
    case Kind::space:
        unless(desktop_->setCurrentSpace(action.display, action.space), "no such display or Space");
        break;
    case Kind::display:
        unless(desktop_->setDisplayFrame(action.display, action.frame),
               "refused (the first display stays at 0 0)");
        break;
    case Kind::displayOff:
        unless(desktop_->removeDisplay(action.display), "refused (the first display stays)");
        break;
    case Kind::menuOpen:
        unless(sim_.menus().open(), "no closed menu to open");
        break;
    case Kind::menuClose:
        unless(sim_.menus().close(), "no menu open");
        break;
    case Kind::menuChoose:
        unless(sim_.menus().choose(action.name), "no such item to choose in an open menu");
        break;
    case Kind::alertChoose:
        unless(sim_.application().clickAlertButton(action.name), "no such button in an alert");
        break;
    case Kind::setupChoose:
        unless(sim_.application().clickWindowButton(action.name), "no such button in a window");
        break;
    case Kind::reopen:
        sim_.application().reopen();
        break;
    default:
        break;
    }
    if (!why.empty()) {
        printer_.print(action.text + ": " + std::string(why));
    }
}

void ScriptPlayer::capturePanel(const ScriptAction& action) {
    // Only the last of the visible panels is drawn. Having no panel, or failing to write the file,
    // prints a line but does not stop the script.
    const auto& panels = sim_.interfaceObjects().visiblePanels();
    if (panels.empty()) {
        printer_.print(action.text + ": no panel on screen");
        return;
    }
    std::string error;
    if (!writePNG(drawPanel(*panels.back(), 2), action.name, error)) {
        printer_.print(action.text + ": " + error);
    }
}

void ScriptPlayer::continueAfterAwait() {
    // The await counts as the last completed line.
    lastLine_ = currentLine_;
    frontsBefore_ = printer_.frontChanges();
    // Advancing the token makes any arrival, timeout or poll still pending for this await return
    // without effect. The front hook stays set, but the arrivals it posts carry an old token.
    ++awaitToken_;
    busy_ = false;
    next();
}

void ScriptPlayer::awaitFront(const ScriptAction& action) {
    printer_.print(action.text);
    // The token ties the posted checks and the timeout to this await only.
    const std::uint64_t token = ++awaitToken_;
    const auto arrived = [weak = weak_from_this(), token] {
        auto self = weak.lock();
        // The await is met once the printer has counted more front changes than were saved when
        // the previous action began, or when the last await ended.
        if (!self || self->ended_ || !self->busy_ || self->awaitToken_ != token ||
            self->printer_.frontChanges() <= self->frontsBefore_) {
            return;
        }
        self->continueAfterAwait();
    };
    MainLoop& main = scheduler_.mainLoop();
    // The hook posts the check rather than running it, so `arrived` always runs as a task on the
    // main loop.
    printer_.setFrontHook([&main, arrived] { main.post(arrived); });
    main.post(arrived); // a front window that came since the previous action began
    const double seconds = action.seconds;
    main.postAfter(seconds, [weak = weak_from_this(), token, seconds] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->awaitToken_ != token) {
            return;
        }
        char text[96];
        // %g prints 2.5 as "2.5" and 2 as "2".
        std::snprintf(text, sizeof text, "await front: no new front window within %g s", seconds);
        self->printer_.print(text);
        self->finish(1);
    });
}

void ScriptPlayer::awaitCondition(const ScriptAction& action, std::function<bool()> holds,
                                  const char* missing) {
    printer_.print(action.text);
    // An empty `holds` means the program offers no such check, and the script ends with status 1.
    if (!holds) {
        printer_.print(action.text + ": not available in this program");
        finish(1);
        return;
    }
    const std::uint64_t token = ++awaitToken_;
    const double deadline = scheduler_.clock().uptimeSeconds() + action.seconds;
    char timeout[160];
    // Cuts the text at the first space at or after index 6, the length of "await ". "await ready
    // 5" becomes "await ready: not ready within 5 s". With no seconds word, find gives npos and
    // the whole text is kept.
    std::snprintf(timeout, sizeof timeout, "%s: %s within %g s",
                  action.text.substr(0, action.text.find(' ', 6)).c_str(), missing, action.seconds);
    // The timer fires first at once and then every pollInterval. Each tick checks the condition
    // before the deadline, so a condition that holds on the last tick still counts as met. Storing
    // the timer replaces any earlier one in `awaitTimer_`.
    awaitTimer_ = scheduler_.mainLoop().makeTimer(
        0, ScriptHooks::pollInterval,
        [weak = weak_from_this(), token, holds = std::move(holds), deadline,
         timeout = std::string(timeout)] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->awaitToken_ != token) {
                return;
            }
            if (holds()) {
                self->awaitTimer_.cancel();
                self->continueAfterAwait();
            } else if (self->scheduler_.clock().uptimeSeconds() >= deadline) {
                self->awaitTimer_.cancel();
                self->printer_.print(timeout);
                self->finish(1);
            }
        });
}

void ScriptPlayer::finish(int status) {
    // Only the first call has any effect, so a timeout and a failing action cannot both report an
    // end.
    if (ended_) {
        return;
    }
    ended_ = true;
    // Stops further input, polling and front-window checks before the end is reported.
    watch_.cancel();
    awaitTimer_.cancel();
    printer_.setFrontHook(nullptr);
    // The end reaches the program only while the player lives: a program that ended first has
    // let it go, and what the end would touch may be gone with it.
    scheduler_.mainLoop().post([weak = weak_from_this(), status] {
        if (auto self = weak.lock(); self && self->onEnd_) {
            self->onEnd_(status);
        }
    });
}

} // namespace platform::sim
