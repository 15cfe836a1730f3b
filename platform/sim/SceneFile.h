#pragma once

// The scene file: one JSON object (key order is kept, so dictionaries read back in order)
// describing a simulated desktop. The reader checks every value's type and range and fills what is
// left out through SceneBuilder; the writer writes every field, so that reading what it wrote gives
// the same scene.
//
// {
//   "schema": 1,
//   "displays": [{"id", "frame": [x, y, w, h], "visibleFrame", "screenNumber" (any value; null
//                 for none), "backingScale", "spaces": [ids], "currentSpace"}],
//   "fonts": {"systemFontSize", "lineHeightRatio": {"regular", "medium", "semibold", "bold"},
//             "textWidthRatio": {the same weights}},
//   "applications": [{"pid", "launchDate" (or null), "name" (or null), "bundleIdentifier" (or
//                     null), "icon" (or null), "activationPolicy": "regular" | "accessory" |
//                     "prohibited", "hidden", "terminated", "messageDelay", "hung",
//                     "attributes", "observerError" (a code or null), "unsupportedNotifications":
//                     [names], "newIconEachRead", "focusedElement": {"pid", "object"} (or
//                     null)}],
//   "windows": [{"number", "owner", "title", "frame", "layer", "alpha", "minimized",
//                "fullScreen", "spaces", "role", "subrole", "parent", "listed" (or null),
//                "onScreen" (or null), "object", "generation", "remoteNumber" (or null),
//                "attributes", "unsupportedNotifications": [names],
//                "listEntry": {key: any value}, "listEntryRemoved": [keys]}],
//   "elements": [{"owner", "object", "generation", "remoteNumber", "role", "subrole",
//                 "windowNumber", "attributes"}],
//   "missingSymbols": [names], "windowListAvailable", "windowQueryAvailable",
//   "extraListEntries": [any values], "frontmost" (a pid or null), "ownPid" (the program's own
//   pid, which no application may have; 0: the real pid, or the lowest pid no application has
//   when one has the real pid; a desktop writes the one it chose),
//   "systemWideAttributes", "spaceSwitchDelay" (seconds),
//   "spaceFrontProcesses": [{"space", "pid"}], "reduceTransparency",
//   "accessibilityTrusted", "screenCapture": {"permitted", "session", "systemVersion",
//   "contentDelay", "contentError", "contentMissing"},
//   "launchEvent": {"class", "id", "parameters": {keyword: code}} (or null; four-character
//   codes such as "aevt", "oapp", "prdt", "lgit"), "loginItemStatus": "notRegistered" |
//   "enabled" | "requiresApproval" | "notFound", "openURLRefused", "systemAsleep",
//   "screensAsleep"
// }
//
// "attributes" maps an attribute name to {"error": code, "value": v, "delay": seconds,
// "settable": Boolean, "settableError": code}, each optional. An attribute value v is null (no
// value), a Boolean, an integer, a number, a text,
// {"element": {"pid", "object", "generation"}}, {"elements": [...]}, {"point": [x, y]},
// {"size": [w, h]} or {"other": text}. Windows are listed front to back.

#include "platform/sim/Scene.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sim {

inline constexpr int sceneSchema = 1;
// The largest scene file read (40,000 windows take under 3 MB).
inline constexpr std::size_t sceneFileLimit = std::size_t{64} << 20;

// The scene, or nothing with the first problem (and where it is) in `error`.
std::optional<Scene> readScene(const nlohmann::ordered_json& json, std::string* error = nullptr);
// The scene in a regular file of at most `sceneFileLimit` bytes. `error` says what is wrong (the
// caller names the file).
std::optional<Scene> readSceneFile(const std::filesystem::path& file, std::string* error = nullptr);

nlohmann::ordered_json writeScene(const Scene& scene);

// Values of the loosely typed kind in JSON's own shapes.
PropertyValue propertyFromJSON(const nlohmann::ordered_json& json);
nlohmann::ordered_json propertyToJSON(const PropertyValue& value);

} // namespace platform::sim
