/*
 * Reads a scene from JSON and writes one back, one section per top-level key. Reading checks the
 * root's keys, then walks the sceneSections table in order, handing each present section's value
 * and path to its reader, which checks it and adds to a SceneBuilder, so anything the file leaves
 * out gets the builder's defaults. validateScene then checks the result as a whole. Each problem
 * is thrown as a Problem carrying a path such as "windows[2].frame[1]" and is turned into error
 * text by readScene. Writing emits every section from the same table, with its fields spelled out.
 */
#include "platform/sim/SceneFile.h"

#include "platform/interface/AppleEvent.h"
#include "platform/posix/JsonFile.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneQueries.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>

namespace platform::sim {

using json = nlohmann::ordered_json;

// A scene nests no deeper than the JSON files it is read from: one bound for both.
static_assert(nestingLimit == posix::jsonNestingLimit);

namespace {

// ---- Values

// A problem found while reading; caught at the reader's boundary.
struct Problem {
    // Already holds the path and the complaint joined as "path: what", e.g. "displays[0].frame:
    // expected [x, y, width, height]"; readScene copies it out unchanged.
    std::string text;
};

// Every reader reports through here, so reading stops at the first problem; the exception also
// unwinds out of the builder's edit callbacks.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw Problem{path + ": " + what};
}

// Null only for an absent key; a key present with a JSON null gives a pointer to that null, which
// lets the optional readers tell "keep the default" from "clear it".
const json* field(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Missing keys are allowed. Each key present is checked against the whole allowed list, and the
// first unknown key, in the object's order, is the one reported.
void expectObject(const json& value, const std::string& path,
                  std::span<const std::string_view> keys) {
    if (!value.is_object()) {
        fail(path, "expected an object");
    }
    for (const auto& [key, entry] : value.items()) {
        bool known = false;
        for (auto allowed : keys) {
            known = known || key == allowed;
        }
        if (!known) {
            fail(path, "unknown key \"" + key + "\"");
        }
    }
}

// Lets callers write the allowed keys as a brace list; the list's storage lives through the whole
// call, so viewing it as a span is enough.
void expectObject(const json& value, const std::string& path,
                  std::initializer_list<std::string_view> keys) {
    expectObject(value, path, std::span(keys.begin(), keys.size()));
}

// The path of an array's entry.
std::string indexed(const std::string& path, std::size_t i) {
    // "windows" and 2 give "windows[2]"; nesting builds paths such as "windows[2].spaces[0]".
    return path + "[" + std::to_string(i) + "]";
}

// Returns the value itself so the read loops can check the type in their condition; the check then
// repeats on every pass, which costs only a type test.
const json& expectArray(const json& value, const std::string& path) {
    if (!value.is_array()) {
        fail(path, "expected an array");
    }
    return value;
}

// Only true and false pass; 0, 1 and texts such as "true" are rejected.
bool readBool(const json& value, const std::string& path) {
    if (!value.is_boolean()) {
        fail(path, "expected true or false");
    }
    return value.get<bool>();
}

// Both bounds are inclusive. A JSON float such as 3.0 is not an integer and gets the type message;
// an integer outside the bounds falls out of the branches to the range message.
std::int64_t readInteger(const json& value, const std::string& path, std::int64_t low,
                         std::int64_t high) {
    // Tested before is_number_integer, which is also true for unsigned values. Comparing as
    // unsigned first rejects a value above the int64 range, such as 2^63, instead of letting it
    // wrap to a negative; a negative high admits no unsigned value at all.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (high >= 0 && v <= static_cast<std::uint64_t>(high) &&
            static_cast<std::int64_t>(v) >= low) {
            return static_cast<std::int64_t>(v);
        }
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= low && v <= high) {
            return v;
        }
    } else {
        fail(path, "expected an integer");
    }
    fail(path, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
}

// Accepts an unsigned value or a signed one that is not negative, so -1 and 2.5 fail with the same
// message as a value below low; with low 1, the value 0 fails.
std::uint64_t readUnsigned(const json& value, const std::string& path, std::uint64_t low) {
    if (!value.is_number_unsigned() &&
        !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        fail(path, "expected an integer not below " + std::to_string(low));
    }
    auto v = value.get<std::uint64_t>();
    if (v < low) {
        fail(path, "expected an integer not below " + std::to_string(low));
    }
    return v;
}

// Integers are accepted too and converted to double. The bounds are inclusive and open by default,
// and an infinity or NaN is rejected whatever the bounds.
double readNumber(const json& value, const std::string& path, double low = -HUGE_VAL,
                  double high = HUGE_VAL) {
    if (!value.is_number()) {
        fail(path, "expected a number");
    }
    double v = value.get<double>();
    if (!std::isfinite(v)) {
        fail(path, "expected a finite number");
    }
    // Only one end can be open when this fails, because the value is finite: with low 0 and high
    // open, -1 gets a message naming only the lower bound.
    if (v < low || v > high) {
        // An open end has no number to name (JSON writes an infinity as null).
        const std::string from = json(low).dump(), to = json(high).dump();
        fail(path, std::isinf(high)  ? "expected a number not below " + from
                   : std::isinf(low) ? "expected a number not above " + to
                                     : "expected a number from " + from + " to " + to);
    }
    return v;
}

std::string readText(const json& value, const std::string& path) {
    if (!value.is_string()) {
        fail(path, "expected a text");
    }
    return value.get<std::string>();
}

// A null gives no text, so a file can remove a value the builder would otherwise fill in, such as
// a derived bundle identifier.
std::optional<std::string> readOptionalText(const json& value, const std::string& path) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return readText(value, path);
}

// Reads [x, y, width, height] in the order rectToJSON writes them; the numbers have no bounds, so
// a negative size passes here.
SwitcherCore::Rect readRect(const json& value, const std::string& path) {
    if (!value.is_array() || value.size() != 4) {
        fail(path, "expected [x, y, width, height]");
    }
    return SwitcherCore::Rect(
        readNumber(value[0], path + "[0]"), readNumber(value[1], path + "[1]"),
        readNumber(value[2], path + "[2]"), readNumber(value[3], path + "[3]"));
}

std::array<double, 2> readPair(const json& value, const std::string& path) {
    if (!value.is_array() || value.size() != 2) {
        fail(path, "expected two numbers");
    }
    // Both numbers are unbounded; the pair serves points, sizes and content deltas alike.
    return {readNumber(value[0], path + "[0]"), readNumber(value[1], path + "[1]")};
}

// An empty list gives no Spaces; each Space id must be at least 1.
std::vector<std::uint64_t> readSpaces(const json& value, const std::string& path) {
    std::vector<std::uint64_t> spaces;
    for (std::size_t i = 0; i < expectArray(value, path).size(); ++i) {
        spaces.push_back(readUnsigned(value[i], indexed(path, i), 1));
    }
    return spaces;
}

std::optional<bool> readOptionalBool(const json& value, const std::string& path) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return readBool(value, path);
}

// An error code, or null for none.
std::optional<std::int64_t> readOptionalCode(const json& value, const std::string& path) {
    // Unlike readError, the code keeps the full 64-bit signed range and stays a plain integer.
    if (value.is_null()) {
        return std::nullopt;
    }
    return readInteger(value, path, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
}

// Every key is optional, and a missing one keeps AXElement's default; unlike a window's object,
// the object here may be 0.
AXElement readAXElement(const json& value, const std::string& path) {
    expectObject(value, path, {"pid", "object", "generation"});
    AXElement element;
    if (const json* v = field(value, "pid")) {
        element.pid = static_cast<std::int32_t>(
            readInteger(*v, path + ".pid", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max()));
    }
    if (const json* v = field(value, "object")) {
        element.object = readUnsigned(*v, path + ".object", 0);
    }
    if (const json* v = field(value, "generation")) {
        element.generation = readUnsigned(*v, path + ".generation", 0);
    }
    return element;
}

// Maps each JSON kind to one alternative of AXValue. The tests run in this order so that true
// stays a Boolean, 3 becomes an integer and 3.5 a double.
AXValue readAXValue(const json& value, const std::string& path) {
    if (value.is_null()) {
        return std::monostate{};
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // Also true for unsigned values; readInteger then rejects any above the int64 range instead of
    // letting them wrap.
    if (value.is_number_integer()) {
        return readInteger(value, path, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
    }
    if (value.is_number()) {
        return readNumber(value, path);
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Other values are tagged by a single key naming their kind, e.g. {"point": [10, 20]} for a
    // Point; the key is appended to the path, as in "x.value.point[0]".
    if (!value.is_object() || value.size() != 1) {
        fail(path, "expected null, a Boolean, a number, a text or a one-key object");
    }
    auto only = value.begin();
    const std::string key = only.key();
    const json& inner = only.value();
    std::string at = path + "." + key;
    if (key == "element") {
        return readAXElement(inner, at);
    }
    if (key == "elements") {
        std::vector<AXElement> elements;
        // An empty list gives an empty vector; each entry's path is indexed under the "elements"
        // key.
        for (std::size_t i = 0; i < expectArray(inner, at).size(); ++i) {
            elements.push_back(readAXElement(inner[i], indexed(at, i)));
        }
        return elements;
    }
    if (key == "point") {
        auto [x, y] = readPair(inner, at);
        return SwitcherCore::Point{x, y};
    }
    if (key == "size") {
        auto [w, h] = readPair(inner, at);
        return SwitcherCore::Size{w, h};
    }
    if (key == "other") {
        return AXOther{readText(inner, at)};
    }
    fail(path, "unknown value kind \"" + key + "\"");
}

// Any 32-bit signed code is accepted and cast as is.
AXError readError(const json& value, const std::string& path) {
    return static_cast<AXError>(readInteger(value, path, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()));
}

// Each entry must be a text; an empty array gives no names.
std::vector<std::string> readNames(const json& value, const std::string& path) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < expectArray(value, path).size(); ++i) {
        names.push_back(readText(value[i], indexed(path, i)));
    }
    return names;
}

// Each key of the object names an attribute and holds its override. Every entry key is optional,
// an absent one stays unset, and a delay must not be negative.
AttributeOverrides readAttributes(const json& value, const std::string& path) {
    if (!value.is_object()) {
        fail(path, "expected an object");
    }
    AttributeOverrides overrides;
    for (const auto& [name, entry] : value.items()) {
        std::string at = path + "." + name;
        expectObject(entry, at, {"error", "value", "delay", "settable", "settableError"});
        // Starts from AttributeOverride's defaults, so a key left out keeps its default value,
        // delay included.
        AttributeOverride override;
        if (const json* v = field(entry, "error")) {
            override.error = readError(*v, at + ".error");
        }
        if (const json* v = field(entry, "value")) {
            override.value = readAXValue(*v, at + ".value");
        }
        if (const json* v = field(entry, "delay")) {
            override.delay = readNumber(*v, at + ".delay", 0);
        }
        if (const json* v = field(entry, "settable")) {
            override.settable = readBool(*v, at + ".settable");
        }
        if (const json* v = field(entry, "settableError")) {
            override.settableError = readError(*v, at + ".settableError");
        }
        overrides.emplace(name, std::move(override));
    }
    return overrides;
}

// A case of an enumeration by its name in a scene file; `names` lists them in the cases' order.
template <typename Enum, std::size_t N>
Enum readCase(const json& value, const std::string& path,
              const std::array<std::string_view, N>& names) {
    // Relies on the enumeration's cases being 0 to N-1 in the order of names. The expected text is
    // built while scanning and used only on a miss: for policyNames it reads "regular",
    // "accessory" or "prohibited", each name in quotes.
    const std::string text = readText(value, path);
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            return static_cast<Enum>(i);
        }
        expected += std::string(i == 0       ? ""
                                : i + 1 == N ? " or "
                                             : ", ") +
                    "\"" + std::string(names[i]) + "\"";
    }
    fail(path, "expected " + expected);
}

// The inverse of readCase: the case's underlying value indexes names.
template <typename Enum, std::size_t N>
std::string caseName(Enum value, const std::array<std::string_view, N>& names) {
    return std::string(names[static_cast<std::size_t>(value)]);
}

// The order of each table must match its enumeration's cases, because readCase casts a position to
// a case and caseName indexes by the case.
constexpr std::array<std::string_view, 3> policyNames = {"regular", "accessory", "prohibited"};
constexpr std::array<std::string_view, 3> openAnswerNames = {"itself", "newInstance", "error"};
constexpr std::array<std::string_view, 3> quitAnswerNames = {"quits", "refuses", "asksToSave"};
constexpr std::array<std::string_view, 4> closeActionNames = {"closes", "showsSheet", "minimizes",
                                                              "nothing"};

// A four-character code written as its four printable ASCII characters.
std::uint32_t readCode(const json& value, const std::string& path) {
    // Exactly four characters, each from space to tilde, so no byte of the packed code is a
    // control or non-ASCII character; the packing itself is fourCharCode's.
    const std::string text = readText(value, path);
    if (text.size() != 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        fail(path, "expected four printable ASCII characters");
    }
    return fourCharCode(text);
}

std::string codeText(std::uint32_t code) {
    // Writes the most significant byte first, one character per byte, over four spaces that all
    // get overwritten.
    std::string text(4, ' ');
    for (std::size_t i = 0; i < 4; ++i) {
        text[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
    }
    return text;
}

json rectToJSON(const SwitcherCore::Rect& r) {
    return json::array({r.origin.x, r.origin.y, r.size.width, r.size.height});
}

json axElementToJSON(const AXElement& e) {
    // Always writes all three keys, which readAXElement accepts in any order.
    return json{{"pid", e.pid}, {"object", e.object}, {"generation", e.generation}};
}

// Mirrors readAXValue: tagged one-key objects for the structured kinds, and Booleans, integers,
// doubles and texts as plain JSON, so writing and reading back yields the same alternative.
json axValueToJSON(const AXValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, AXElement>) {
                return json{{"element", axElementToJSON(v)}};
            } else if constexpr (std::is_same_v<T, std::vector<AXElement>>) {
                json list = json::array();
                for (const auto& e : v) {
                    list.push_back(axElementToJSON(e));
                }
                return json{{"elements", list}};
            } else if constexpr (std::is_same_v<T, SwitcherCore::Point>) {
                return json{{"point", json::array({v.x, v.y})}};
            } else if constexpr (std::is_same_v<T, SwitcherCore::Size>) {
                return json{{"size", json::array({v.width, v.height})}};
            } else if constexpr (std::is_same_v<T, AXOther>) {
                return json{{"other", v.description}};
            } else {
                return v;
            }
        },
        value);
}

// delay is always written, while error, value, settable and settableError appear only when set, so
// reading back leaves the same ones unset.
json attributesToJSON(const AttributeOverrides& overrides) {
    json object = json::object();
    for (const auto& [name, o] : overrides) {
        json entry = json::object();
        if (o.error) {
            entry["error"] = static_cast<std::int32_t>(*o.error);
        }
        if (o.value) {
            entry["value"] = axValueToJSON(*o.value);
        }
        entry["delay"] = o.delay;
        if (o.settable) {
            entry["settable"] = *o.settable;
        }
        if (o.settableError) {
            entry["settableError"] = static_cast<std::int32_t>(*o.settableError);
        }
        object[name] = entry;
    }
    return object;
}

// Null for an empty optional, which the optional readers turn back into nothing.
template <typename T> json optionalToJSON(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// ---- Sections
//
// Each section of a scene file (a key of its object) has a reader and a writer, side by side and
// named after it. A reader takes the section's value and path and adds what it holds to the
// builder; a writer gives the section's value.

void readSchema(const json& value, const std::string& path, SceneBuilder&) {
    // Only sceneSchema is accepted; a negative number fails the range check first and gets the
    // range message instead.
    if (readInteger(value, path, 0, std::numeric_limits<std::int64_t>::max()) != sceneSchema) {
        fail(path, "expected " + std::to_string(sceneSchema));
    }
}

// Always the current schema, which readSchema accepts.
json writeSchema(const Scene&) {
    return sceneSchema;
}

// -- displays

void readDisplaySpec(const json& value, const std::string& path, DisplaySpec& d) {
    // Applied as the builder's edit, after the defaults. The order of the checks below, not the
    // file's, decides what wins: id also resets screenNumber, frame also resets visibleFrame, and
    // spaces also resets currentSpace, and a later explicit key overrides each of these.
    expectObject(
        value, path,
        {"id", "frame", "visibleFrame", "screenNumber", "backingScale", "spaces", "currentSpace"});
    if (const json* v = field(value, "id")) {
        d.id = static_cast<std::uint32_t>(readInteger(*v, path + ".id", 1, 0xFFFFFFFF));
        d.screenNumber = PropertyValue(d.id);
    }
    if (const json* v = field(value, "frame")) {
        SwitcherCore::Rect frame = readRect(*v, path + ".frame");
        // A display placed elsewhere keeps the default menu bar unless told otherwise.
        d.visibleFrame = belowMenuBar(frame);
        d.frame = frame;
    }
    if (const json* v = field(value, "visibleFrame")) {
        d.visibleFrame = readRect(*v, path + ".visibleFrame");
    }
    if (const json* v = field(value, "screenNumber")) {
        // A null removes the screen number altogether; any other JSON value is kept as a property
        // value.
        if (v->is_null()) {
            d.screenNumber.reset();
        } else {
            d.screenNumber = propertyFromJSON(*v);
        }
    }
    if (const json* v = field(value, "backingScale")) {
        d.backingScale = readNumber(*v, path + ".backingScale", 0);
    }
    if (const json* v = field(value, "spaces")) {
        d.spaces = readSpaces(*v, path + ".spaces");
        // With an empty list, currentSpace keeps the value the builder gave it.
        if (!d.spaces.empty()) {
            d.currentSpace = d.spaces.front();
        }
    }
    if (const json* v = field(value, "currentSpace")) {
        d.currentSpace = readUnsigned(*v, path + ".currentSpace", 1);
    }
}

// Each display goes through the builder, so one without a frame is placed to the right of those
// read before it and gets a fresh Space.
void readDisplays(const json& list, const std::string& path, SceneBuilder& builder) {
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        builder.display([&](DisplaySpec& d) { readDisplaySpec(list[i], indexed(path, i), d); });
    }
}

json writeDisplays(const Scene& scene) {
    // Every field is written, with a missing screen number as null, so reading the result back
    // needs none of the defaults.
    json displays = json::array();
    for (const auto& d : scene.displays) {
        displays.push_back(json{
            {"id", d.id},
            {"frame", rectToJSON(d.frame)},
            {"visibleFrame", rectToJSON(d.visibleFrame)},
            {"screenNumber", d.screenNumber ? propertyToJSON(*d.screenNumber) : json(nullptr)},
            {"backingScale", d.backingScale},
            {"spaces", d.spaces},
            {"currentSpace", d.currentSpace},
        });
    }
    return displays;
}

// -- fonts

constexpr std::array<std::string_view, 4> weightNames = {"regular", "medium", "semibold", "bold"};

// A ratio for each weight.
void readRatios(const json& value, const std::string& path, std::array<double, 4>& into) {
    // Only the four weight names are allowed; a weight left out keeps its ratio, and each given
    // ratio must not be negative. A name's position in weightNames is its index into the array.
    expectObject(value, path, weightNames);
    for (std::size_t i = 0; i < weightNames.size(); ++i) {
        if (const json* v = field(value, weightNames[i])) {
            into[i] = readNumber(*v, path + "." + std::string(weightNames[i]), 0);
        }
    }
}

// Writes all four weights, keyed by name, in weightNames order.
json ratiosToJSON(const std::array<double, 4>& values) {
    json object = json::object();
    for (std::size_t i = 0; i < weightNames.size(); ++i) {
        object[std::string(weightNames[i])] = values[i];
    }
    return object;
}

void readFonts(const json& fonts, const std::string& path, SceneBuilder& builder) {
    expectObject(fonts, path, {"systemFontSize", "lineHeightRatio", "textWidthRatio"});
    // Going through builder.scene() drops the builder's counts, which the next adder recounts;
    // fonts hold nothing those counts use.
    FontMetrics& f = builder.scene().fonts;
    if (const json* v = field(fonts, "systemFontSize")) {
        f.systemFontSize = readNumber(*v, path + ".systemFontSize", 0);
    }
    if (const json* v = field(fonts, "lineHeightRatio")) {
        readRatios(*v, path + ".lineHeightRatio", f.lineHeightRatio);
    }
    if (const json* v = field(fonts, "textWidthRatio")) {
        readRatios(*v, path + ".textWidthRatio", f.textWidthRatio);
    }
}

json writeFonts(const Scene& scene) {
    return json{{"systemFontSize", scene.fonts.systemFontSize},
                {"lineHeightRatio", ratiosToJSON(scene.fonts.lineHeightRatio)},
                {"textWidthRatio", ratiosToJSON(scene.fonts.textWidthRatio)}};
}

// -- applications

std::optional<ObjectReference> readFocusedElement(const json& value, const std::string& path) {
    // Null means no focused element. Both keys are required, the pid must be at least 1 and the
    // object at least firstInterfaceObject.
    if (value.is_null()) {
        return std::nullopt;
    }
    expectObject(value, path, {"pid", "object"});
    const json* pid = field(value, "pid");
    const json* object = field(value, "object");
    if (pid == nullptr || object == nullptr) {
        fail(path, "expected a pid and an object");
    }
    // The braced list is evaluated left to right, so with both values wrong the pid is the one
    // reported.
    return ObjectReference{static_cast<std::int32_t>(readInteger(
                               *pid, path + ".pid", 1, std::numeric_limits<std::int32_t>::max())),
                           readUnsigned(*object, path + ".object", firstInterfaceObject)};
}

// Runs inside the builder's edit, after the defaults, so every key given here overrides a derived
// value; readApplication has already checked the keys and sets the name itself.
void readProcessSpec(const json& value, const std::string& path, ProcessSpec& p) {
    if (const json* v = field(value, "pid")) {
        p.pid = static_cast<std::int32_t>(
            readInteger(*v, path + ".pid", 1, std::numeric_limits<std::int32_t>::max()));
    }
    if (const json* v = field(value, "launchDate")) {
        // An explicit null removes the launch date the builder set.
        p.launchDate = v->is_null() ? std::nullopt
                                    : std::optional<double>(readNumber(*v, path + ".launchDate"));
    }
    if (const json* v = field(value, "bundleIdentifier")) {
        p.bundleIdentifier = readOptionalText(*v, path + ".bundleIdentifier");
    }
    if (const json* v = field(value, "icon")) {
        p.icon = readOptionalText(*v, path + ".icon");
    }
    if (const json* v = field(value, "activationPolicy")) {
        p.activationPolicy =
            readCase<ActivationPolicy>(*v, path + ".activationPolicy", policyNames);
    }
    if (const json* v = field(value, "hidden")) {
        p.hidden = readBool(*v, path + ".hidden");
    }
    if (const json* v = field(value, "terminated")) {
        p.terminated = readBool(*v, path + ".terminated");
    }
    if (const json* v = field(value, "messageDelay")) {
        p.messageDelay = readNumber(*v, path + ".messageDelay", 0);
    }
    if (const json* v = field(value, "ignoredRequests")) {
        // ignoredRequests is a count that must not be negative, as must the delays around it.
        p.ignoredRequests =
            readInteger(*v, path + ".ignoredRequests", 0, std::numeric_limits<std::int64_t>::max());
    }
    if (const json* v = field(value, "requestDelay")) {
        p.requestDelay = readNumber(*v, path + ".requestDelay", 0);
    }
    if (const json* v = field(value, "bundlePath")) {
        p.bundlePath = readOptionalText(*v, path + ".bundlePath");
    }
    if (const json* v = field(value, "openAnswer")) {
        p.openAnswer = readCase<OpenAnswer>(*v, path + ".openAnswer", openAnswerNames);
    }
    if (const json* v = field(value, "quitAnswer")) {
        p.quitAnswer = readCase<QuitAnswer>(*v, path + ".quitAnswer", quitAnswerNames);
    }
    if (const json* v = field(value, "quitDelay")) {
        p.quitDelay = readNumber(*v, path + ".quitDelay", 0);
    }
    if (const json* v = field(value, "hung")) {
        p.hung = readBool(*v, path + ".hung");
    }
    if (const json* v = field(value, "attributes")) {
        p.attributes = readAttributes(*v, path + ".attributes");
    }
    if (const json* v = field(value, "observerError")) {
        // A null clears the observer error; otherwise any 32-bit code is taken.
        p.observerError = v->is_null()
                              ? std::nullopt
                              : std::optional<AXError>(readError(*v, path + ".observerError"));
    }
    if (const json* v = field(value, "unsupportedNotifications")) {
        // Replaces the list; an empty array clears it.
        p.unsupportedNotifications = readNames(*v, path + ".unsupportedNotifications");
    }
    if (const json* v = field(value, "newIconEachRead")) {
        p.newIconEachRead = readBool(*v, path + ".newIconEachRead");
    }
    if (const json* v = field(value, "focusedElement")) {
        p.focusedElement = readFocusedElement(*v, path + ".focusedElement");
    }
}

// One application: its name first, for the builder to fill the rest after it.
void readApplication(const json& value, const std::string& path, SceneBuilder& builder) {
    expectObject(value, path,
                 {"pid",
                  "launchDate",
                  "name",
                  "bundleIdentifier",
                  "icon",
                  "activationPolicy",
                  "hidden",
                  "terminated",
                  "messageDelay",
                  "hung",
                  "attributes",
                  "observerError",
                  "unsupportedNotifications",
                  "newIconEachRead",
                  "focusedElement",
                  "ignoredRequests",
                  "requestDelay",
                  "bundlePath",
                  "openAnswer",
                  "quitAnswer",
                  "quitDelay"});
    // The builder derives the bundle identifier, bundle path and icon from the name, and the edit
    // then sets name exactly as the file has it: an absent or null name stays unset even though
    // the builder was passed an empty text, and an empty name is kept as an empty text with
    // nothing derived.
    std::optional<std::string> name;
    if (const json* v = field(value, "name")) {
        name = readOptionalText(*v, path + ".name");
    }
    builder.application(name.value_or(""), [&](ProcessSpec& p) {
        p.name = name;
        readProcessSpec(value, path, p);
    });
}

// Writes every field, enumerations by their case names and a focused element as {pid, object} or
// null; the reader looks keys up by name, so their order here does not matter.
json applicationToJSON(const ProcessSpec& p) {
    return json{
        {"pid", p.pid},
        {"launchDate", optionalToJSON(p.launchDate)},
        {"name", optionalToJSON(p.name)},
        {"bundleIdentifier", optionalToJSON(p.bundleIdentifier)},
        {"icon", optionalToJSON(p.icon)},
        {"activationPolicy", caseName(p.activationPolicy, policyNames)},
        {"hidden", p.hidden},
        {"terminated", p.terminated},
        {"messageDelay", p.messageDelay},
        {"ignoredRequests", p.ignoredRequests},
        {"requestDelay", p.requestDelay},
        {"bundlePath", optionalToJSON(p.bundlePath)},
        {"openAnswer", caseName(p.openAnswer, openAnswerNames)},
        {"quitAnswer", caseName(p.quitAnswer, quitAnswerNames)},
        {"quitDelay", p.quitDelay},
        {"hung", p.hung},
        {"attributes", attributesToJSON(p.attributes)},
        {"observerError",
         p.observerError ? json(static_cast<std::int32_t>(*p.observerError)) : json(nullptr)},
        {"unsupportedNotifications", p.unsupportedNotifications},
        {"newIconEachRead", p.newIconEachRead},
        {"focusedElement", p.focusedElement ? json{{"pid", p.focusedElement->pid},
                                                   {"object", p.focusedElement->object}}
                                            : json(nullptr)},
    };
}

void readApplications(const json& list, const std::string& path, SceneBuilder& builder) {
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        readApplication(list[i], indexed(path, i), builder);
    }
}

json writeApplications(const Scene& scene) {
    json applications = json::array();
    for (const auto& p : scene.processes) {
        applications.push_back(applicationToJSON(p));
    }
    return applications;
}

// -- windows

void readWindowCapture(const json& value, const std::string& path, WindowCaptureSpec& c) {
    // Every key is optional. contentDelta takes any two numbers, imageDelta two integers of any
    // sign and delay a non-negative number, and a null error clears it.
    expectObject(value, path,
                 {"shareable", "contentDelta", "imageDelta", "delay", "hung", "error"});
    if (const json* v = field(value, "shareable")) {
        c.shareable = readBool(*v, path + ".shareable");
    }
    if (const json* v = field(value, "contentDelta")) {
        const auto [width, height] = readPair(*v, path + ".contentDelta");
        c.contentWidthDelta = width;
        c.contentHeightDelta = height;
    }
    if (const json* v = field(value, "imageDelta")) {
        const std::string at = path + ".imageDelta";
        // Checked here rather than with readPair, which would accept fractions; each entry then
        // gets the full 64-bit signed range.
        if (!v->is_array() || v->size() != 2) {
            fail(at, "expected two integers");
        }
        constexpr auto low = std::numeric_limits<std::int64_t>::min();
        constexpr auto high = std::numeric_limits<std::int64_t>::max();
        // Integers only: 1.5 here fails with "expected an integer".
        c.imageWidthDelta = readInteger((*v)[0], at + "[0]", low, high);
        c.imageHeightDelta = readInteger((*v)[1], at + "[1]", low, high);
    }
    if (const json* v = field(value, "delay")) {
        c.delay = readNumber(*v, path + ".delay", 0);
    }
    if (const json* v = field(value, "hung")) {
        c.hung = readBool(*v, path + ".hung");
    }
    if (const json* v = field(value, "error")) {
        c.error = readOptionalCode(*v, path + ".error");
    }
}

json windowCaptureToJSON(const WindowCaptureSpec& c) {
    // Both deltas are written as two-entry arrays and a missing error as null, the forms
    // readWindowCapture reads.
    return json{
        {"shareable", c.shareable},
        {"contentDelta", {c.contentWidthDelta, c.contentHeightDelta}},
        {"imageDelta", {c.imageWidthDelta, c.imageHeightDelta}},
        {"delay", c.delay},
        {"hung", c.hung},
        {"error", optionalToJSON(c.error)},
    };
}

void readCloseButton(const json& value, const std::string& path, CloseButtonSpec& button) {
    // Every key is optional; pressAnswer takes any 32-bit code.
    expectObject(value, path, {"present", "enabled", "action", "pressAnswer"});
    if (const json* v = field(value, "present")) {
        button.present = readBool(*v, path + ".present");
    }
    if (const json* v = field(value, "enabled")) {
        button.enabled = readBool(*v, path + ".enabled");
    }
    if (const json* v = field(value, "action")) {
        button.action = readCase<CloseAction>(*v, path + ".action", closeActionNames);
    }
    if (const json* v = field(value, "pressAnswer")) {
        button.pressAnswer = readError(*v, path + ".pressAnswer");
    }
}

// pressAnswer is written as its 32-bit code, the form readError reads.
json closeButtonToJSON(const CloseButtonSpec& button) {
    return json{{"present", button.present},
                {"enabled", button.enabled},
                {"action", caseName(button.action, closeActionNames)},
                {"pressAnswer", static_cast<std::int32_t>(button.pressAnswer)}};
}

// Applied as the builder's edit; readWindow has already checked the keys. Bounds: number at least
// 1, alpha from 0 to 1, parent from 0, object at least firstInterfaceObject, generation at least
// 1. A null listed, onScreen or remoteNumber clears it.
void readWindowSpec(const json& value, const std::string& path, WindowSpec& w) {
    if (const json* v = field(value, "number")) {
        // The builder counts the window after this edit, so later windows are numbered after the
        // largest number given.
        w.number = static_cast<std::uint32_t>(readInteger(*v, path + ".number", 1, 0xFFFFFFFF));
    }
    if (const json* v = field(value, "frame")) {
        w.frame = readRect(*v, path + ".frame");
    }
    if (const json* v = field(value, "layer")) {
        w.layer = static_cast<std::int32_t>(readInteger(*v, path + ".layer",
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
    }
    if (const json* v = field(value, "alpha")) {
        w.alpha = readNumber(*v, path + ".alpha", 0, 1);
    }
    if (const json* v = field(value, "minimized")) {
        w.minimized = readBool(*v, path + ".minimized");
    }
    if (const json* v = field(value, "fullScreen")) {
        w.fullScreen = readBool(*v, path + ".fullScreen");
    }
    if (const json* v = field(value, "unsupportedNotifications")) {
        w.unsupportedNotifications = readNames(*v, path + ".unsupportedNotifications");
    }
    if (const json* v = field(value, "spaces")) {
        w.spaces = readSpaces(*v, path + ".spaces");
    }
    if (const json* v = field(value, "role")) {
        w.role = readText(*v, path + ".role");
    }
    if (const json* v = field(value, "subrole")) {
        w.subrole = readText(*v, path + ".subrole");
    }
    if (const json* v = field(value, "parent")) {
        // parent 0 is accepted; a sheet made by the builder holds its host's number here.
        w.parent = static_cast<std::uint32_t>(readInteger(*v, path + ".parent", 0, 0xFFFFFFFF));
    }
    if (const json* v = field(value, "listed")) {
        w.listed = readOptionalBool(*v, path + ".listed");
    }
    if (const json* v = field(value, "onScreen")) {
        w.onScreen = readOptionalBool(*v, path + ".onScreen");
    }
    if (const json* v = field(value, "object")) {
        // An object set here also raises the next object number for later windows and elements,
        // because the builder counts after the edit.
        w.object = readUnsigned(*v, path + ".object", firstInterfaceObject);
    }
    if (const json* v = field(value, "generation")) {
        w.generation = readUnsigned(*v, path + ".generation", 1);
    }
    if (const json* v = field(value, "remoteNumber")) {
        // Null clears the remote number that the builder set equal to object.
        w.remoteNumber =
            v->is_null()
                ? std::nullopt
                : std::optional<std::uint64_t>(readUnsigned(*v, path + ".remoteNumber", 0));
    }
    if (const json* v = field(value, "attributes")) {
        w.attributes = readAttributes(*v, path + ".attributes");
    }
    if (const json* v = field(value, "listEntry")) {
        if (!v->is_object()) {
            fail(path + ".listEntry", "expected an object");
        }
        // The file's object replaces the default entries rather than merging with them, and its
        // key order is kept because the JSON object type preserves insertion order.
        w.listEntry.clear();
        for (const auto& [key, entry] : v->items()) {
            w.listEntry.emplace_back(key, propertyFromJSON(entry));
        }
    }
    if (const json* v = field(value, "closeButton")) {
        readCloseButton(*v, path + ".closeButton", w.closeButton);
    }
    if (const json* v = field(value, "listEntryRemoved")) {
        // Likewise replaced, not appended to.
        w.listEntryRemoved.clear();
        for (std::size_t i = 0; i < expectArray(*v, path + ".listEntryRemoved").size(); ++i) {
            // Each entry must be a text; its path is indexed under listEntryRemoved.
            w.listEntryRemoved.push_back(readText((*v)[i], indexed(path + ".listEntryRemoved", i)));
        }
    }
    if (const json* v = field(value, "capture")) {
        readWindowCapture(*v, path + ".capture", w.capture);
    }
}

// One window: its owner and title first, for the builder to fill the rest after them.
void readWindow(const json& value, const std::string& path, SceneBuilder& builder) {
    expectObject(value, path,
                 {"number",
                  "owner",
                  "title",
                  "frame",
                  "layer",
                  "alpha",
                  "minimized",
                  "fullScreen",
                  "spaces",
                  "role",
                  "subrole",
                  "parent",
                  "listed",
                  "onScreen",
                  "object",
                  "generation",
                  "remoteNumber",
                  "attributes",
                  "unsupportedNotifications",
                  "listEntry",
                  "listEntryRemoved",
                  "capture",
                  "closeButton"});
    // The owner is required and must be at least 1; a missing title is empty.
    const json* owner = field(value, "owner");
    if (owner == nullptr) {
        fail(path, "a window needs an owner");
    }
    // Read before calling the builder, which needs the owner to count the window and cascade its
    // frame.
    auto pid = static_cast<std::int32_t>(
        readInteger(*owner, path + ".owner", 1, std::numeric_limits<std::int32_t>::max()));
    std::string title;
    if (const json* v = field(value, "title")) {
        title = readText(*v, path + ".title");
    }
    // The builder picks the number, object, Space and cascaded frame from the owner's earlier
    // windows before the file's keys apply.
    builder.window(pid, title, [&](WindowSpec& w) { readWindowSpec(value, path, w); });
}

json windowToJSON(const WindowSpec& w) {
    // The list entry is written as an object in its stored order, the order readWindowSpec keeps.
    json listEntry = json::object();
    for (const auto& [key, value] : w.listEntry) {
        listEntry[key] = propertyToJSON(value);
    }
    return json{
        {"number", w.number},
        {"owner", w.owner},
        {"title", w.title},
        {"frame", rectToJSON(w.frame)},
        {"layer", w.layer},
        {"alpha", w.alpha},
        {"minimized", w.minimized},
        {"fullScreen", w.fullScreen},
        {"spaces", w.spaces},
        {"role", w.role},
        {"subrole", w.subrole},
        {"parent", w.parent},
        {"listed", optionalToJSON(w.listed)},
        {"onScreen", optionalToJSON(w.onScreen)},
        {"object", w.object},
        {"generation", w.generation},
        {"remoteNumber", optionalToJSON(w.remoteNumber)},
        {"attributes", attributesToJSON(w.attributes)},
        {"unsupportedNotifications", w.unsupportedNotifications},
        {"listEntry", listEntry},
        {"listEntryRemoved", w.listEntryRemoved},
        {"capture", windowCaptureToJSON(w.capture)},
        {"closeButton", closeButtonToJSON(w.closeButton)},
    };
}

void readWindows(const json& list, const std::string& path, SceneBuilder& builder) {
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        readWindow(list[i], indexed(path, i), builder);
    }
}

json writeWindows(const Scene& scene) {
    json windows = json::array();
    for (const auto& w : scene.windows) {
        windows.push_back(windowToJSON(w));
    }
    return windows;
}

// -- elements

void readElementSpec(const json& value, const std::string& path, ElementSpec& e) {
    // Bounds: object at least firstInterfaceObject, generation at least 1; windowNumber and
    // parentWindow take 0 and any 32-bit value, and a null remoteNumber clears it.
    if (const json* v = field(value, "object")) {
        e.object = readUnsigned(*v, path + ".object", firstInterfaceObject);
    }
    if (const json* v = field(value, "generation")) {
        e.generation = readUnsigned(*v, path + ".generation", 1);
    }
    if (const json* v = field(value, "remoteNumber")) {
        e.remoteNumber =
            v->is_null()
                ? std::nullopt
                : std::optional<std::uint64_t>(readUnsigned(*v, path + ".remoteNumber", 0));
    }
    if (const json* v = field(value, "subrole")) {
        e.subrole = readText(*v, path + ".subrole");
    }
    if (const json* v = field(value, "windowNumber")) {
        // Only the range is checked here.
        e.windowNumber =
            static_cast<std::uint32_t>(readInteger(*v, path + ".windowNumber", 0, 0xFFFFFFFF));
    }
    if (const json* v = field(value, "attributes")) {
        e.attributes = readAttributes(*v, path + ".attributes");
    }
    if (const json* v = field(value, "parentWindow")) {
        e.parentWindow =
            static_cast<std::uint32_t>(readInteger(*v, path + ".parentWindow", 0, 0xFFFFFFFF));
    }
}

// One element: its owner and role first, for the builder to fill the rest after them.
void readElement(const json& value, const std::string& path, SceneBuilder& builder) {
    expectObject(value, path,
                 {"owner", "object", "generation", "remoteNumber", "role", "subrole",
                  "windowNumber", "attributes", "parentWindow"});
    // Both owner and role are required; the role is passed to the builder rather than read inside
    // the edit.
    const json* owner = field(value, "owner");
    const json* role = field(value, "role");
    if (owner == nullptr || role == nullptr) {
        fail(path, "an element needs an owner and a role");
    }
    auto pid = static_cast<std::int32_t>(
        readInteger(*owner, path + ".owner", 1, std::numeric_limits<std::int32_t>::max()));
    // The builder gives the element the next object number, after every window and element read so
    // far, unless the file sets object.
    builder.element(pid, readText(*role, path + ".role"),
                    [&](ElementSpec& e) { readElementSpec(value, path, e); });
}

json elementToJSON(const ElementSpec& e) {
    // Written with every field, owner and role included, so readElement finds its required keys.
    return json{
        {"owner", e.owner},
        {"object", e.object},
        {"generation", e.generation},
        {"remoteNumber", optionalToJSON(e.remoteNumber)},
        {"role", e.role},
        {"subrole", e.subrole},
        {"windowNumber", e.windowNumber},
        {"attributes", attributesToJSON(e.attributes)},
        {"parentWindow", e.parentWindow},
    };
}

void readElements(const json& list, const std::string& path, SceneBuilder& builder) {
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        readElement(list[i], indexed(path, i), builder);
    }
}

json writeElements(const Scene& scene) {
    json elements = json::array();
    for (const auto& e : scene.elements) {
        elements.push_back(elementToJSON(e));
    }
    return elements;
}

// -- the system's settings

void readMissingSymbols(const json& list, const std::string& path, SceneBuilder& builder) {
    // Goes through the builder, which drops repeated symbols, so a written scene lists each symbol
    // once.
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        builder.missingSymbol(readText(list[i], indexed(path, i)));
    }
}

json writeMissingSymbols(const Scene& scene) {
    // The list as stored, one text per symbol.
    return scene.missingSymbols;
}

void readExtraListEntries(const json& list, const std::string& path, SceneBuilder& builder) {
    // Each entry is kept as a property value of any JSON kind; a null becomes the
    // default-constructed value.
    for (const auto& entry : expectArray(list, path)) {
        builder.scene().extraListEntries.push_back(propertyFromJSON(entry));
    }
}

json writeExtraListEntries(const Scene& scene) {
    json extra = json::array();
    for (const auto& entry : scene.extraListEntries) {
        extra.push_back(propertyToJSON(entry));
    }
    return extra;
}

void readFrontmost(const json& value, const std::string& path, SceneBuilder& builder) {
    // A null means no frontmost application; otherwise the pid must be at least 1.
    builder.scene().frontmost =
        value.is_null() ? std::nullopt
                        : std::optional<std::int32_t>(static_cast<std::int32_t>(readInteger(
                              value, path, 1, std::numeric_limits<std::int32_t>::max())));
}

json writeFrontmost(const Scene& scene) {
    return optionalToJSON(scene.frontmost);
}

void readOwnPid(const json& value, const std::string& path, SceneBuilder& builder) {
    // Unlike the other pids, 0 is accepted here.
    builder.scene().ownPid = static_cast<std::int32_t>(
        readInteger(value, path, 0, std::numeric_limits<std::int32_t>::max()));
}

json writeOwnPid(const Scene& scene) {
    return scene.ownPid;
}

void readSystemWideAttributes(const json& value, const std::string& path, SceneBuilder& builder) {
    // Replaces the whole set of system-wide overrides.
    builder.scene().systemWideAttributes = readAttributes(value, path);
}

json writeSystemWideAttributes(const Scene& scene) {
    return attributesToJSON(scene.systemWideAttributes);
}

void readSpaceSwitchDelay(const json& value, const std::string& path, SceneBuilder& builder) {
    builder.scene().spaceSwitchDelay = readNumber(value, path, 0);
}

json writeSpaceSwitchDelay(const Scene& scene) {
    return scene.spaceSwitchDelay;
}

void readFrontProcessError(const json& value, const std::string& path, SceneBuilder& builder) {
    // A null clears it; any 32-bit signed code is accepted.
    builder.scene().frontProcessError =
        value.is_null() ? std::nullopt
                        : std::optional<std::int32_t>(static_cast<std::int32_t>(
                              readInteger(value, path, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max())));
}

json writeFrontProcessError(const Scene& scene) {
    return optionalToJSON(scene.frontProcessError);
}

void readSpaceFrontProcesses(const json& list, const std::string& path, SceneBuilder& builder) {
    auto& fronts = builder.scene().spaceFrontProcesses;
    for (std::size_t i = 0; i < expectArray(list, path).size(); ++i) {
        const std::string at = indexed(path, i);
        const json& value = list[i];
        expectObject(value, at, {"space", "pid"});
        const json* space = field(value, "space");
        const json* pid = field(value, "pid");
        if (space == nullptr || pid == nullptr) {
            fail(at, "expected a Space and a pid");
        }
        auto id = readUnsigned(*space, at + ".space", 1);
        // A second entry for the same Space fails, e.g. at "spaceFrontProcesses[1].space", because
        // emplace keeps the first and reports false.
        if (!fronts
                 .emplace(id, static_cast<std::int32_t>(readInteger(
                                  *pid, at + ".pid", 1, std::numeric_limits<std::int32_t>::max())))
                 .second) {
            fail(at + ".space", "each Space once");
        }
    }
}

json writeSpaceFrontProcesses(const Scene& scene) {
    json fronts = json::array();
    // Written in the container's own iteration order.
    for (const auto& [space, pid] : scene.spaceFrontProcesses) {
        fronts.push_back(json{{"space", space}, {"pid", pid}});
    }
    return fronts;
}

// -- screen capture

void readScreenCaptureSpec(const json& value, const std::string& path, ScreenCaptureSpec& c) {
    // Every key is optional: session accepts any JSON value, with null clearing it, systemVersion
    // must not be negative, and a null contentError clears it.
    expectObject(value, path,
                 {"permitted", "session", "systemVersion", "contentDelay", "contentError",
                  "contentMissing"});
    if (const json* v = field(value, "permitted")) {
        c.permitted = readBool(*v, path + ".permitted");
    }
    if (const json* v = field(value, "session")) {
        c.session =
            v->is_null() ? std::nullopt : std::optional<PropertyValue>(propertyFromJSON(*v));
    }
    if (const json* v = field(value, "systemVersion")) {
        c.systemVersion =
            readInteger(*v, path + ".systemVersion", 0, std::numeric_limits<std::int64_t>::max());
    }
    if (const json* v = field(value, "contentDelay")) {
        c.contentDelay = readNumber(*v, path + ".contentDelay", 0);
    }
    if (const json* v = field(value, "contentError")) {
        c.contentError = readOptionalCode(*v, path + ".contentError");
    }
    if (const json* v = field(value, "contentMissing")) {
        c.contentMissing = readBool(*v, path + ".contentMissing");
    }
}

void readScreenCapture(const json& value, const std::string& path, SceneBuilder& builder) {
    // Edits the scene's capture settings in place, so keys left out keep the scene's values.
    readScreenCaptureSpec(value, path, builder.scene().screenCapture);
}

json writeScreenCapture(const Scene& scene) {
    const ScreenCaptureSpec& capture = scene.screenCapture;
    return json{
        {"permitted", capture.permitted},
        {"session", capture.session ? propertyToJSON(*capture.session) : json(nullptr)},
        {"systemVersion", capture.systemVersion},
        {"contentDelay", capture.contentDelay},
        {"contentError", optionalToJSON(capture.contentError)},
        {"contentMissing", capture.contentMissing},
    };
}

// -- the application's launch and login item

std::optional<AppleEvent> readAppleEvent(const json& value, const std::string& path) {
    // Null means no event. class and id are required four-character codes; parameters is optional,
    // and each of its keys and values must be such a code as well.
    if (value.is_null()) {
        return std::nullopt;
    }
    expectObject(value, path, {"class", "id", "parameters"});
    const json* eventClass = field(value, "class");
    const json* eventID = field(value, "id");
    if (eventClass == nullptr || eventID == nullptr) {
        fail(path, "an Apple event needs a class and an id");
    }
    AppleEvent event{readCode(*eventClass, path + ".class"), readCode(*eventID, path + ".id"), {}};
    if (const json* parameters = field(value, "parameters")) {
        if (!parameters->is_object()) {
            fail(path + ".parameters", "expected an object");
        }
        for (const auto& [keyword, code] : parameters->items()) {
            const std::string at = path + ".parameters." + keyword;
            // Wrapping the key in a JSON text lets readCode check it like any value; the key and
            // its code report the same path.
            event.parameters.push_back({readCode(json(keyword), at), readCode(code, at)});
        }
    }
    return event;
}

json appleEventToJSON(const std::optional<AppleEvent>& event) {
    // The mirror of readAppleEvent, writing each code back as its four characters.
    if (!event) {
        return nullptr;
    }
    json parameters = json::object();
    for (const auto& parameter : event->parameters) {
        parameters[codeText(parameter.keyword)] = codeText(parameter.enumCode);
    }
    return json{{"class", codeText(event->eventClass)},
                {"id", codeText(event->eventID)},
                {"parameters", parameters}};
}

void readLaunchEvent(const json& value, const std::string& path, SceneBuilder& builder) {
    // A null clears the launch event.
    builder.scene().launchEvent = readAppleEvent(value, path);
}

json writeLaunchEvent(const Scene& scene) {
    return appleEventToJSON(scene.launchEvent);
}

constexpr std::array<std::string_view, 4> loginItemNames = {"notRegistered", "enabled",
                                                            "requiresApproval", "notFound"};

void readLoginItemStatus(const json& value, const std::string& path, SceneBuilder& builder) {
    // Read by name from loginItemNames; anything else fails with all four names listed.
    builder.scene().loginItemStatus = readCase<LoginItemStatus>(value, path, loginItemNames);
}

json writeLoginItemStatus(const Scene& scene) {
    return caseName(scene.loginItemStatus, loginItemNames);
}

// ---- The scene file

// A section: its key, its reader and its writer.
struct SceneSection {
    // The top-level key, which also starts every path reported under it.
    std::string_view key;
    void (*read)(const json& value, const std::string& path, SceneBuilder& builder);
    json (*write)(const Scene& scene);
};

// A section that is one setting of the scene, true or false.
template <bool Scene::*setting> constexpr SceneSection flag(std::string_view key) {
    // Both lambdas capture nothing, so they convert to the plain function pointers SceneSection
    // holds and the table can stay constexpr; the member pointer is a template argument for the
    // same reason.
    return {key,
            [](const json& value, const std::string& path, SceneBuilder& builder) {
                builder.scene().*setting = readBool(value, path);
            },
            [](const Scene& scene) { return json(scene.*setting); }};
}

// The sections in the order they are read and written. The builder places a window on the first
// display and numbers windows and elements in turn: the displays come before the windows, and
// the windows before the elements.
constexpr SceneSection sceneSections[] = {
    {"schema", readSchema, writeSchema},
    {"displays", readDisplays, writeDisplays},
    {"fonts", readFonts, writeFonts},
    {"applications", readApplications, writeApplications},
    {"windows", readWindows, writeWindows},
    {"elements", readElements, writeElements},
    {"missingSymbols", readMissingSymbols, writeMissingSymbols},
    flag<&Scene::windowListAvailable>("windowListAvailable"),
    flag<&Scene::windowQueryAvailable>("windowQueryAvailable"),
    {"extraListEntries", readExtraListEntries, writeExtraListEntries},
    {"frontmost", readFrontmost, writeFrontmost},
    {"ownPid", readOwnPid, writeOwnPid},
    {"systemWideAttributes", readSystemWideAttributes, writeSystemWideAttributes},
    {"spaceSwitchDelay", readSpaceSwitchDelay, writeSpaceSwitchDelay},
    flag<&Scene::postEventAccess>("postEventAccess"),
    {"frontProcessError", readFrontProcessError, writeFrontProcessError},
    {"spaceFrontProcesses", readSpaceFrontProcesses, writeSpaceFrontProcesses},
    flag<&Scene::reduceTransparency>("reduceTransparency"),
    flag<&Scene::accessibilityTrusted>("accessibilityTrusted"),
    {"screenCapture", readScreenCapture, writeScreenCapture},
    {"launchEvent", readLaunchEvent, writeLaunchEvent},
    {"loginItemStatus", readLoginItemStatus, writeLoginItemStatus},
    flag<&Scene::openURLRefused>("openURLRefused"),
    flag<&Scene::systemAsleep>("systemAsleep"),
    flag<&Scene::screensAsleep>("screensAsleep"),
};

constexpr auto sectionKeys = [] {
    // Built at compile time from the table, so the root's allowed keys and the sections read
    // cannot differ.
    std::array<std::string_view, std::size(sceneSections)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = sceneSections[i].key;
    }
    return keys;
}();

Scene readWholeScene(const json& root) {
    // The root's path is "scene", which the final validation also uses.
    expectObject(root, "scene", sectionKeys);
    SceneBuilder builder;
    // Sections are read in the table's order, whatever order the file lists them in, and an absent
    // section leaves the builder's and the scene's defaults.
    for (const SceneSection& section : sceneSections) {
        if (const json* value = field(root, section.key)) {
            section.read(*value, std::string(section.key), builder);
        }
    }
    Scene& scene = builder.scene();
    // Whole-scene checks come last, once every section is in; the first problem found is reported
    // under the path "scene".
    if (auto problem = validateScene(scene)) {
        fail("scene", *problem);
    }
    // Moving out of the builder's scene is fine, because the builder ends with this call.
    return std::move(scene);
}

} // namespace

PropertyValue propertyFromJSON(const json& value) {
    // Each JSON kind maps to the matching property alternative, arrays and objects recursively,
    // with objects keeping their key order; null and anything else become a default-constructed
    // value.
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case json::value_t::number_float:
        return value.get<double>();
    case json::value_t::string:
        return value.get<std::string>();
    case json::value_t::array: {
        PropertyArray list;
        for (const auto& entry : value) {
            list.push_back(propertyFromJSON(entry));
        }
        return list;
    }
    case json::value_t::object: {
        PropertyDictionary entries;
        for (const auto& [key, entry] : value.items()) {
            entries.emplace_back(key, propertyFromJSON(entry));
        }
        return entries;
    }
    default:
        return {};
    }
}

json propertyToJSON(const PropertyValue& value) {
    // The inverse of propertyFromJSON: arrays and dictionaries recursively, an empty value as
    // null, and the scalar alternatives as plain JSON.
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, PropertyArray>) {
                json list = json::array();
                for (const auto& entry : v) {
                    list.push_back(propertyToJSON(entry));
                }
                return list;
            } else if constexpr (std::is_same_v<T, PropertyDictionary>) {
                json object = json::object();
                for (const auto& [key, entry] : v) {
                    object[key] = propertyToJSON(entry);
                }
                return object;
            } else {
                return v;
            }
        },
        value.storage());
}

std::optional<Scene> readScene(const json& json, std::string* error) {
    // Problems from the readers and exceptions from the JSON library, such as a failed conversion,
    // both end up in error when it is not null and are otherwise dropped; error is left untouched
    // on success.
    try {
        return readWholeScene(json);
    } catch (const Problem& problem) {
        if (error != nullptr) {
            *error = problem.text;
        }
    } catch (const json::exception& e) {
        if (error != nullptr) {
            *error = e.what();
        }
    }
    return std::nullopt;
}

std::optional<Scene> readSceneFile(const std::filesystem::path& file, std::string* error) {
    // Reading and parsing the file, with sceneFileLimit passed on, are left to readJSONFile, which
    // reports its failure through error before any scene check runs.
    auto parsed = posix::readJSONFile(file, sceneFileLimit, error);
    if (!parsed) {
        return std::nullopt;
    }
    return readScene(*parsed, error);
}

json writeScene(const Scene& scene) {
    // Writes every section, defaults included, in the table's order, so the displays come before
    // the windows and the result reads back through readScene.
    json root = json::object();
    for (const SceneSection& section : sceneSections) {
        root[std::string(section.key)] = section.write(scene);
    }
    return root;
}

} // namespace platform::sim
