/*
 * Checks a Scene section by section and reports the first problem as text, or nothing when the
 * scene passes. A Known record carries the ids and pids each section accepts to the sections after
 * it, so the fixed order of sectionChecks matters: displays register Spaces, processes register
 * running pids, and windows register numbers and objects before elements refer to them. Value
 * checks first bound the nesting depth and only then walk values recursively. The file also picks
 * the pid the program is modelled as and the pid for the next launched process.
 */
#include "platform/sim/Scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::sim {

namespace {

// Whether a process of the scene, running or terminated, has `pid`.
bool hasPid(const Scene& scene, std::int32_t pid) {
    // Terminated processes count too, so a pid one of them once had is never handed out.
    return std::ranges::any_of(scene.processes, [&](const ProcessSpec& p) { return p.pid == pid; });
}

// The lowest pid that neither a process of the scene nor the program has.
std::int32_t lowestFreePid(const Scene& scene) {
    std::vector<std::int32_t> taken;
    taken.reserve(scene.processes.size() + 1);
    for (const ProcessSpec& p : scene.processes) {
        taken.push_back(p.pid);
    }
    taken.push_back(scene.ownPid);
    // Sorting lets one pass find the first gap. Duplicates and values below the candidate are
    // stepped over. For taken {0, 1, 2, 2, 5}: 1 becomes 2, 2 becomes 3, the second 2 is skipped,
    // and 5 > 3 stops the loop with 3.
    std::ranges::sort(taken);
    std::int32_t pid = 1;
    for (const std::int32_t used : taken) {
        if (used > pid) {
            break;
        }
        if (used == pid) {
            ++pid;
        }
    }
    return pid;
}

using SwitcherCore::Point;
using SwitcherCore::Rect;
using SwitcherCore::Size;

// Only finiteness is checked here; each caller applies its own sign rules.
bool finiteRect(const Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// Whether arrays and dictionaries lie more than `nestingLimit` deep within a value at `level`
// (1 for the value itself). Looks no deeper than the limit.
bool nestedTooDeeply(const PropertyValue& value, int level = 1);

bool nestedTooDeeply(const PropertyArray& values, int level = 1) {
    // The level test comes before any recursion, so the walk stops at nestingLimit + 1 containers
    // deep. A scalar never counts, whatever its level. With the limit 64, 64 nested arrays pass
    // and the 65th fails.
    return level > nestingLimit || std::any_of(values.begin(), values.end(), [&](const auto& v) {
               return nestedTooDeeply(v, level + 1);
           });
}

bool nestedTooDeeply(const PropertyDictionary& entries, int level = 1) {
    return level > nestingLimit || std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
               return nestedTooDeeply(e.second, level + 1);
           });
}

bool nestedTooDeeply(const PropertyValue& value, int level) {
    if (const auto* a = value.array()) {
        return nestedTooDeeply(*a, level);
    }
    if (const auto* entries = value.dictionary()) {
        return nestedTooDeeply(*entries, level);
    }
    return false;
}

// Whether every number in a value is finite and every dictionary's keys are unique. The value
// must not be nested too deeply.
bool finiteValue(const PropertyValue& value) {
    // The recursion here has no depth bound of its own, so callers run nestedTooDeeply first. The
    // key set holds views into the entries, which outlive the loop.
    if (const auto* d = std::get_if<double>(&value.storage())) {
        return std::isfinite(*d);
    }
    if (const auto* a = value.array()) {
        return std::all_of(a->begin(), a->end(), finiteValue);
    }
    if (const auto* entries = value.dictionary()) {
        std::set<std::string_view> keys;
        for (const auto& [key, entry] : *entries) {
            if (!keys.insert(key).second || !finiteValue(entry)) {
                return false;
            }
        }
    }
    return true;
}

// Only the double, Point and Size alternatives carry numbers to check; every other alternative
// passes.
bool finiteValue(const AXValue& value) {
    if (const auto* d = std::get_if<double>(&value)) {
        return std::isfinite(*d);
    }
    if (const auto* p = std::get_if<Point>(&value)) {
        return std::isfinite(p->x) && std::isfinite(p->y);
    }
    if (const auto* s = std::get_if<Size>(&value)) {
        return std::isfinite(s->width) && std::isfinite(s->height);
    }
    return true;
}

// Entries come in key order, and the first bad one is reported, prefixed with `where` to name its
// owner.
std::optional<std::string> checkOverrides(const AttributeOverrides& overrides,
                                          const std::string& where) {
    for (const auto& [name, entry] : overrides) {
        if (name.empty()) {
            return where + ": an attribute override without a name";
        }
        if (!std::isfinite(entry.delay) || entry.delay < 0) {
            return where + ": the delay of " + name + " must be finite and not negative";
        }
        if (entry.value && !finiteValue(*entry.value)) {
            return where + ": the value of " + name + " must be finite";
        }
    }
    return std::nullopt;
}

std::string windowWhere(const WindowSpec& w) {
    return "window " + std::to_string(w.number);
}

std::optional<std::string> checkNames(const std::vector<std::string>& names,
                                      const std::string& where) {
    for (const auto& name : names) {
        if (name.empty()) {
            return where + ": a notification name must not be empty";
        }
    }
    return std::nullopt;
}

// What the sections checked so far hold, for those after them to refer to.
struct Known {
    // The Spaces of every display.
    std::set<std::uint64_t> spaces;
    // The pids of running processes.
    std::set<std::int32_t> running;
    std::set<std::uint32_t> windowNumbers;
    // The objects of windows and elements, and their remote numbers by process.
    std::set<std::uint64_t> objects;
    // Keyed by owner pid and number, so different processes may use the same remote number.
    std::set<std::pair<std::int32_t, std::uint64_t>> remoteNumbers;
};

using Problem = std::optional<std::string>;

// `ids` is shared by all displays, and every Space goes into known.spaces, so a Space id may
// belong to only one display. The first display anchors the global coordinates, hence its origin
// must be (0, 0). Because Space ids are never 0, a currentSpace of 0 is always refused.
Problem checkDisplay(const DisplaySpec& d, bool first, std::set<std::uint32_t>& ids, Known& known) {
    std::string where = "display " + std::to_string(d.id);
    if (d.id == 0 || !ids.insert(d.id).second) {
        return where + ": display ids must be unique and not 0";
    }
    if (!finiteRect(d.frame) || d.frame.size.width <= 0 || d.frame.size.height <= 0) {
        return where + ": the frame must be finite with a positive size";
    }
    if (first && (d.frame.origin.x != 0 || d.frame.origin.y != 0)) {
        return where + ": the first display's frame must start at (0, 0)";
    }
    if (!finiteRect(d.visibleFrame) || d.visibleFrame.size.width < 0 ||
        d.visibleFrame.size.height < 0) {
        return where + ": the visible frame must be finite with a size not negative";
    }
    if (!std::isfinite(d.backingScale) || d.backingScale <= 0) {
        return where + ": the backing scale must be finite and positive";
    }
    // The depth check must run first, since finiteValue recurses without a bound.
    if (d.screenNumber && nestedTooDeeply(*d.screenNumber)) {
        return where + ": the screen number is nested too deeply";
    }
    if (d.screenNumber && !finiteValue(*d.screenNumber)) {
        return where + ": the screen number must be finite";
    }
    if (d.spaces.empty()) {
        return where + ": a display needs at least one Space";
    }
    for (auto space : d.spaces) {
        if (space == 0 || !known.spaces.insert(space).second) {
            return where + ": Space ids must be unique and not 0";
        }
    }
    if (std::find(d.spaces.begin(), d.spaces.end(), d.currentSpace) == d.spaces.end()) {
        return where + ": the current Space must be one of its Spaces";
    }
    return std::nullopt;
}

// An empty display list passes, but it leaves no known Spaces, so any window that names a Space
// then fails.
Problem checkDisplays(const Scene& scene, Known& known) {
    std::set<std::uint32_t> ids;
    for (std::size_t i = 0; i < scene.displays.size(); ++i) {
        if (auto problem = checkDisplay(scene.displays[i], i == 0, ids, known)) {
            return problem;
        }
    }
    return std::nullopt;
}

Problem checkFonts(const Scene& scene, Known&) {
    const auto& f = scene.fonts;
    if (!std::isfinite(f.systemFontSize) || f.systemFontSize <= 0 ||
        !std::all_of(f.lineHeightRatio.begin(), f.lineHeightRatio.end(),
                     [](double r) { return std::isfinite(r) && r > 0; }) ||
        !std::all_of(f.textWidthRatio.begin(), f.textWidthRatio.end(),
                     [](double r) { return std::isfinite(r) && r > 0; })) {
        return std::string("fonts: sizes and ratios must be finite and positive");
    }
    return std::nullopt;
}

// Terminated processes are not added to known.running, so they may share a pid with a running one
// or with each other. The focused element is only range-checked: it may name an object that is
// gone, and objects are registered only later, by windows and elements.
Problem checkProcess(const ProcessSpec& p, Known& known) {
    std::string where = "process " + std::to_string(p.pid);
    if (p.pid < 1) {
        return where + ": a pid must be at least 1";
    }
    if (p.launchDate && !std::isfinite(*p.launchDate)) {
        return where + ": the launch date must be finite";
    }
    if (!std::isfinite(p.messageDelay) || p.messageDelay < 0) {
        return where + ": the message delay must be finite and not negative";
    }
    if (p.ignoredRequests < 0) {
        return where + ": the number of ignored requests must not be negative";
    }
    if (!std::isfinite(p.requestDelay) || p.requestDelay < 0) {
        return where + ": the request delay must be finite and not negative";
    }
    if (!std::isfinite(p.quitDelay) || p.quitDelay < 0) {
        return where + ": the quit delay must be finite and not negative";
    }
    if (!p.terminated && !known.running.insert(p.pid).second) {
        return where + ": two running processes share the pid";
    }
    if (auto problem = checkOverrides(p.attributes, where)) {
        return problem;
    }
    if (auto problem = checkNames(p.unsupportedNotifications, where)) {
        return problem;
    }
    if (p.focusedElement &&
        (p.focusedElement->pid < 1 || p.focusedElement->object < firstInterfaceObject)) {
        return where + ": the focused element must name a pid and an interface object";
    }
    return std::nullopt;
}

Problem checkApplications(const Scene& scene, Known& known) {
    for (const auto& p : scene.processes) {
        if (auto problem = checkProcess(p, known)) {
            return problem;
        }
    }
    return std::nullopt;
}

// The settings of the system that refer to processes and Spaces.
Problem checkSettings(const Scene& scene, Known& known) {
    // Relies on checkApplications having filled known.running.
    if (scene.frontmost && !known.running.contains(*scene.frontmost)) {
        return std::string("the frontmost application must be a running process");
    }
    if (auto problem = checkOverrides(scene.systemWideAttributes, "the system-wide element")) {
        return problem;
    }
    if (!std::isfinite(scene.spaceSwitchDelay) || scene.spaceSwitchDelay < 0) {
        return std::string("the Space switch delay must be finite and not negative");
    }
    for (const auto& [space, pid] : scene.spaceFrontProcesses) {
        if (!known.spaces.contains(space) || !known.running.contains(pid)) {
            return "Space " + std::to_string(space) +
                   ": its front process must be a running process of a known Space";
        }
    }
    // An ownPid of 0 means it is chosen later by modelledOwnPid. hasPid also matches terminated
    // processes.
    if (scene.ownPid < 0) {
        return std::string("the own pid must not be negative");
    }
    if (scene.ownPid != 0 && hasPid(scene, scene.ownPid)) {
        return "the own pid " + std::to_string(scene.ownPid) +
               " is an application's: the program is none of the scene's applications";
    }
    // Guards against values cast into the enum from outside its named range.
    if (scene.loginItemStatus < LoginItemStatus::notRegistered ||
        scene.loginItemStatus > LoginItemStatus::notFound) {
        return std::string("the login item status must be one of its four");
    }
    return std::nullopt;
}

Problem checkScreenCapture(const Scene& scene, Known&) {
    const ScreenCaptureSpec& capture = scene.screenCapture;
    // Depth is checked before finiteness, and the || stops the walk when the depth check already
    // failed.
    if (capture.session && (nestedTooDeeply(*capture.session) || !finiteValue(*capture.session))) {
        return std::string("the capture session must be finite, not nested too deeply and its "
                           "keys unique");
    }
    if (capture.systemVersion < 0) {
        return std::string("the system version must not be negative");
    }
    if (!std::isfinite(capture.contentDelay) || capture.contentDelay < 0) {
        return std::string("the content delay must be finite and not negative");
    }
    return std::nullopt;
}

// An interface object's number, generation and remote number, the same for windows and elements.
Problem checkObject(const std::string& where, std::int32_t owner, std::uint64_t object,
                    std::uint64_t generation, const std::optional<std::uint64_t>& remoteNumber,
                    Known& known) {
    // Numbers must sit below closeButtonBit so that object | closeButtonBit, the close button's
    // number, can never equal another object's. The range test runs first, so an out-of-range
    // number is never inserted. Windows and elements share known.objects, so neither may reuse the
    // other's number.
    if (object < firstInterfaceObject || object >= closeButtonBit ||
        !known.objects.insert(object).second) {
        return where + ": objects must be unique, at least " +
               std::to_string(firstInterfaceObject) + " and below 2^62";
    }
    if (generation == 0) {
        return where + ": generations start at 1";
    }
    if (remoteNumber && !known.remoteNumbers.insert({owner, *remoteNumber}).second) {
        return where + ": two objects of one process share a remote number";
    }
    return std::nullopt;
}

// Relies on checkWindows having registered every window number first, so a parent may appear later
// in the list. A window may not be its own parent.
Problem checkWindow(const WindowSpec& w, Known& known) {
    std::string where = windowWhere(w);
    if (!known.running.contains(w.owner)) {
        return where + ": its owner is not a running process";
    }
    if (!finiteRect(w.frame)) {
        return where + ": the frame must be finite";
    }
    if (!std::isfinite(w.alpha) || w.alpha < 0 || w.alpha > 1) {
        return where + ": alpha must be within 0 and 1";
    }
    // Windows may share Spaces with each other, but each window must list a given Space only once.
    std::set<std::uint64_t> own;
    for (auto space : w.spaces) {
        if (!known.spaces.contains(space) || !own.insert(space).second) {
            return where + ": its Spaces must be known Spaces, each once";
        }
    }
    if (w.parent == w.number || (w.parent != 0 && !known.windowNumbers.contains(w.parent))) {
        return where + ": its parent must be another known window";
    }
    if (auto problem = checkObject(where, w.owner, w.object, w.generation, w.remoteNumber, known)) {
        return problem;
    }
    if (auto problem = checkOverrides(w.attributes, where)) {
        return problem;
    }
    if (auto problem = checkNames(w.unsupportedNotifications, where)) {
        return problem;
    }
    if (nestedTooDeeply(w.listEntry)) {
        return where + ": list entries nested too deeply";
    }
    // The list entry is wrapped as a PropertyValue so the dictionary branch also catches duplicate
    // keys.
    if (!finiteValue(PropertyValue(w.listEntry))) {
        return where + ": list entries must be finite and their keys unique";
    }
    const WindowCaptureSpec& c = w.capture;
    // The content deltas may be negative; only finiteness is required.
    if (!std::isfinite(c.contentWidthDelta) || !std::isfinite(c.contentHeightDelta)) {
        return where + ": the capture's content deltas must be finite";
    }
    if (!std::isfinite(c.delay) || c.delay < 0) {
        return where + ": the capture delay must be finite and not negative";
    }
    return std::nullopt;
}

// Every window's number first: a window's parent may come after it.
Problem checkWindows(const Scene& scene, Known& known) {
    for (const auto& w : scene.windows) {
        // This first pass only registers numbers. A duplicate is reported here, before any
        // window's other fields are checked.
        if (w.number == 0 || !known.windowNumbers.insert(w.number).second) {
            return windowWhere(w) + ": window numbers must be unique and not 0";
        }
    }
    for (const auto& w : scene.windows) {
        if (auto problem = checkWindow(w, known)) {
            return problem;
        }
    }
    return std::nullopt;
}

Problem checkElement(const ElementSpec& e, Known& known) {
    std::string where = "element " + std::to_string(e.object);
    if (!known.running.contains(e.owner)) {
        return where + ": its owner is not a running process";
    }
    if (auto problem = checkObject(where, e.owner, e.object, e.generation, e.remoteNumber, known)) {
        return problem;
    }
    if (auto problem = checkOverrides(e.attributes, where)) {
        return problem;
    }
    // 0 means not attached to any window.
    if (e.parentWindow != 0 && !known.windowNumbers.contains(e.parentWindow)) {
        return where + ": the window it is attached to must be a known window";
    }
    return std::nullopt;
}

Problem checkElements(const Scene& scene, Known& known) {
    for (const auto& e : scene.elements) {
        if (auto problem = checkElement(e, known)) {
            return problem;
        }
    }
    return std::nullopt;
}

Problem checkExtraListEntries(const Scene& scene, Known&) {
    if (nestedTooDeeply(scene.extraListEntries)) {
        return std::string("extra list entries nested too deeply");
    }
    if (!finiteValue(PropertyValue(scene.extraListEntries))) {
        return std::string("extra list entries must be finite");
    }
    return std::nullopt;
}

// The sections in the order they are checked: each may refer to what those before it hold.
constexpr Problem (*sectionChecks[])(const Scene&, Known&) = {
    checkDisplays,      checkFonts,   checkApplications, checkSettings,
    checkScreenCapture, checkWindows, checkElements,     checkExtraListEntries,
};

} // namespace

// Each call starts from an empty Known, and the walk stops at the first section that reports a
// problem.
std::optional<std::string> validateScene(const Scene& scene) {
    Known known;
    for (const auto check : sectionChecks) {
        if (auto problem = check(scene, known)) {
            return problem;
        }
    }
    return std::nullopt;
}

// A scene's own ownPid is used unchanged; validateScene has already kept it off every application.
// Otherwise: processes {1, 2, 4} with realPid 2 fall through to lowestFreePid, which gives 3. A
// realPid of 0 or below also falls through.
std::int32_t modelledOwnPid(const Scene& scene, std::int32_t realPid) {
    if (scene.ownPid != 0) {
        return scene.ownPid;
    }
    return realPid > 0 && !hasPid(scene, realPid) ? realPid : lowestFreePid(scene);
}

std::int32_t nextLaunchPid(const Scene& scene) {
    // Computing in 64 bits keeps p.pid + 1 from overflowing when a pid is the int32 maximum.
    std::int64_t pid = 1;
    for (const ProcessSpec& p : scene.processes) {
        pid = std::max(pid, std::int64_t{p.pid} + 1);
    }
    // One step past ownPid is enough, because no process has a pid above the current candidate.
    // For pids {3, 7} with ownPid 8, the result is 9.
    if (pid == scene.ownPid) {
        ++pid;
    }
    // Once the candidate passes the int32 range, the lowest gap is reused instead.
    return pid <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(pid)
                                                           : lowestFreePid(scene);
}

} // namespace platform::sim
