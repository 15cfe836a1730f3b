#include "platform/sim/Desktop.h"

#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <unistd.h>

namespace platform::sim {

namespace {

using SwitcherCore::Point;
using SwitcherCore::Rect;
using SwitcherCore::Size;

constexpr std::string_view kindNames[eventKindCount] = {
    "process-launched",        "process-terminated",
    "process-changed",         "window-added",
    "window-removed",          "window-changed",
    "element-replaced",        "element-added",
    "element-removed",         "current-space-changed",
    "symbol-changed",          "window-server-changed",
    "frontmost-changed",       "attribute-read",
    "window-number-read",      "remote-token-used",
    "window-list-read",        "window-query-run",
    "window-spaces-read",      "display-spaces-read",
    "front-process-requested", "space-front-process-set",
    "settable-read",           "observer-created",
    "notification-added",      "notification-removed",
    "notification-posted",     "workspace-notification-posted",
};

bool finiteRect(const Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

bool finiteValue(const PropertyValue& value) {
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

template <typename T> T readLittleEndian(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

PropertyValue spaceDictionary(std::uint64_t space) {
    return PropertyDictionary{{"ManagedSpaceID", space}, {"id64", space}, {"type", 0}};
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

// ---- What a scene shows. These read one scene, so a change can compare the scene before it
// with the scene after it.

const ProcessSpec* runningIn(const Scene& scene, std::int32_t pid) {
    for (const auto& p : scene.processes) {
        if (p.pid == pid && !p.terminated) {
            return &p;
        }
    }
    return nullptr;
}

bool onVisibleSpaceIn(const Scene& scene, const WindowSpec& window) {
    for (const auto& d : scene.displays) {
        if (std::find(window.spaces.begin(), window.spaces.end(), d.currentSpace) !=
            window.spaces.end()) {
            return true;
        }
    }
    return false;
}

bool isListedIn(const Scene& scene, const WindowSpec& window) {
    if (window.listed) {
        return *window.listed;
    }
    return window.parent == 0 && (window.minimized || onVisibleSpaceIn(scene, window));
}

bool isFloating(const WindowSpec& window) {
    return window.subrole == "AXFloatingWindow" || window.subrole == "AXSystemFloatingWindow";
}

// An application's focused window is its frontmost listed window with the role "AXWindow" that
// is not minimized; its main window the frontmost of those that is not floating.
const WindowSpec* focusedIn(const Scene& scene, std::int32_t pid, bool main) {
    for (const auto& w : scene.windows) {
        if (w.owner == pid && w.role == "AXWindow" && !w.minimized && isListedIn(scene, w) &&
            !(main && isFloating(w))) {
            return &w;
        }
    }
    return nullptr;
}

AXElement elementOf(const WindowSpec& w) {
    return AXElement{w.owner, w.object, w.generation};
}

std::optional<AXElement> focusedElementIn(const Scene& scene, std::int32_t pid, bool main) {
    if (const WindowSpec* w = focusedIn(scene, pid, main)) {
        return elementOf(*w);
    }
    return std::nullopt;
}

AXElement applicationElementOf(std::int32_t pid) {
    return AXElement{pid, applicationObject, 0};
}

// Notifications an element can post, by kind of element.
constexpr std::string_view windowNotifications[] = {
    AXNotification::uiElementDestroyed, AXNotification::titleChanged,
    AXNotification::windowMiniaturized, AXNotification::windowDeminiaturized,
    AXNotification::windowMoved,        AXNotification::windowResized,
};
constexpr std::string_view applicationNotifications[] = {
    AXNotification::focusedWindowChanged,   AXNotification::mainWindowChanged,
    AXNotification::windowCreated,          AXNotification::applicationActivated,
    AXNotification::applicationDeactivated, AXNotification::applicationHidden,
    AXNotification::applicationShown,
};

template <std::size_t N> bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Attributes a client may write, unless the scene says otherwise.
constexpr std::string_view settableWindowAttributes[] = {
    "AXMain", "AXFocused", "AXPosition", "AXSize", "AXMinimized", "AXFullScreen",
};
constexpr std::string_view settableApplicationAttributes[] = {"AXFrontmost", "AXHidden"};

// One notification a change posts: on the element `on` of the process `pid`, about `about`.
struct Posted {
    std::int32_t pid = 0;
    AXElement on;
    AXElement about;
    std::string_view name;
    std::uint32_t window = 0;
};

// The Accessibility notifications of the change from `before` to `after`, in order.
std::vector<Posted> accessibilityNotifications(const Scene& before, const Scene& after,
                                               std::vector<AXElement>& gone) {
    std::vector<Posted> posted;
    std::unordered_map<std::uint32_t, const WindowSpec*> old;
    for (const auto& w : before.windows) {
        old.emplace(w.number, &w);
    }
    auto window = [&](const WindowSpec& w, std::string_view name) {
        posted.push_back({w.owner, elementOf(w), elementOf(w), name, w.number});
    };
    auto created = [&](const WindowSpec& w) {
        posted.push_back({w.owner, applicationElementOf(w.owner), elementOf(w),
                          AXNotification::windowCreated, w.number});
    };
    std::set<std::uint32_t> present;
    for (const auto& w : after.windows) {
        present.insert(w.number);
        auto found = old.find(w.number);
        if (found == old.end()) {
            created(w);
            continue;
        }
        const WindowSpec& b = *found->second;
        if (b.generation != w.generation) {
            window(b, AXNotification::uiElementDestroyed);
            gone.push_back(elementOf(b));
            created(w);
            continue;
        }
        if (b.title != w.title) {
            window(w, AXNotification::titleChanged);
        }
        if (!b.minimized && w.minimized) {
            window(w, AXNotification::windowMiniaturized);
        }
        if (b.minimized && !w.minimized) {
            window(w, AXNotification::windowDeminiaturized);
        }
        if (b.frame.origin.x != w.frame.origin.x || b.frame.origin.y != w.frame.origin.y) {
            window(w, AXNotification::windowMoved);
        }
        if (b.frame.size.width != w.frame.size.width ||
            b.frame.size.height != w.frame.size.height) {
            window(w, AXNotification::windowResized);
        }
    }
    for (const auto& b : before.windows) {
        if (!present.contains(b.number)) {
            gone.push_back(elementOf(b));
            // A process that quit posts nothing more.
            if (runningIn(after, b.owner) != nullptr) {
                window(b, AXNotification::uiElementDestroyed);
            }
        }
    }
    for (const auto& e : before.elements) {
        bool kept = std::any_of(after.elements.begin(), after.elements.end(), [&](const auto& o) {
            return o.owner == e.owner && o.object == e.object;
        });
        if (!kept) {
            gone.push_back(AXElement{e.owner, e.object, e.generation});
        }
    }
    for (std::size_t i = 0; i < after.processes.size() && i < before.processes.size(); ++i) {
        const auto& p = after.processes[i];
        const auto& b = before.processes[i];
        if (p.terminated || b.terminated) {
            continue;
        }
        auto app = applicationElementOf(p.pid);
        for (bool main : {false, true}) {
            auto then = focusedElementIn(before, p.pid, main);
            auto now = focusedElementIn(after, p.pid, main);
            if (then != now) {
                posted.push_back({p.pid, app, now.value_or(app),
                                  main ? AXNotification::mainWindowChanged
                                       : AXNotification::focusedWindowChanged,
                                  0});
            }
        }
        if (!b.hidden && p.hidden) {
            posted.push_back({p.pid, app, app, AXNotification::applicationHidden, 0});
        }
        if (b.hidden && !p.hidden) {
            posted.push_back({p.pid, app, app, AXNotification::applicationShown, 0});
        }
    }
    if (before.frontmost != after.frontmost) {
        if (before.frontmost && runningIn(after, *before.frontmost) != nullptr) {
            auto app = applicationElementOf(*before.frontmost);
            posted.push_back(
                {*before.frontmost, app, app, AXNotification::applicationDeactivated, 0});
        }
        if (after.frontmost) {
            auto app = applicationElementOf(*after.frontmost);
            posted.push_back({*after.frontmost, app, app, AXNotification::applicationActivated, 0});
        }
    }
    return posted;
}

} // namespace

std::string_view eventKindName(EventKind kind) {
    auto index = static_cast<std::size_t>(kind);
    return index < eventKindCount ? kindNames[index] : std::string_view("unknown");
}

bool isChange(EventKind kind) {
    return static_cast<std::size_t>(kind) <= static_cast<std::size_t>(EventKind::frontmostChanged);
}

std::optional<std::string> validateScene(const Scene& scene) {
    std::set<std::uint32_t> displayIDs;
    std::set<std::uint64_t> spaces;
    for (std::size_t i = 0; i < scene.displays.size(); ++i) {
        const auto& d = scene.displays[i];
        std::string where = "display " + std::to_string(d.id);
        if (d.id == 0 || !displayIDs.insert(d.id).second) {
            return where + ": display ids must be unique and not 0";
        }
        if (!finiteRect(d.frame) || d.frame.size.width <= 0 || d.frame.size.height <= 0) {
            return where + ": the frame must be finite with a positive size";
        }
        if (i == 0 && (d.frame.origin.x != 0 || d.frame.origin.y != 0)) {
            return where + ": the first display's frame must start at (0, 0)";
        }
        if (!finiteRect(d.visibleFrame) || d.visibleFrame.size.width < 0 ||
            d.visibleFrame.size.height < 0) {
            return where + ": the visible frame must be finite with a size not negative";
        }
        if (!std::isfinite(d.backingScale) || d.backingScale <= 0) {
            return where + ": the backing scale must be finite and positive";
        }
        if (d.screenNumber && !finiteValue(*d.screenNumber)) {
            return where + ": the screen number must be finite";
        }
        if (d.spaces.empty()) {
            return where + ": a display needs at least one Space";
        }
        for (auto space : d.spaces) {
            if (space == 0 || !spaces.insert(space).second) {
                return where + ": Space ids must be unique and not 0";
            }
        }
        if (std::find(d.spaces.begin(), d.spaces.end(), d.currentSpace) == d.spaces.end()) {
            return where + ": the current Space must be one of its Spaces";
        }
    }

    const auto& f = scene.fonts;
    if (!std::isfinite(f.systemFontSize) || f.systemFontSize <= 0 ||
        !std::all_of(f.lineHeightRatio.begin(), f.lineHeightRatio.end(),
                     [](double r) { return std::isfinite(r) && r > 0; })) {
        return std::string("fonts: sizes and ratios must be finite and positive");
    }

    std::set<std::int32_t> live;
    for (const auto& p : scene.processes) {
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
        if (!p.terminated && !live.insert(p.pid).second) {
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
    }
    if (scene.frontmost && !live.contains(*scene.frontmost)) {
        return std::string("the frontmost application must be a running process");
    }
    if (auto problem = checkOverrides(scene.systemWideAttributes, "the system-wide element")) {
        return problem;
    }
    if (!std::isfinite(scene.spaceSwitchDelay) || scene.spaceSwitchDelay < 0) {
        return std::string("the Space switch delay must be finite and not negative");
    }
    for (const auto& [space, pid] : scene.spaceFrontProcesses) {
        if (!spaces.contains(space) || !live.contains(pid)) {
            return "Space " + std::to_string(space) +
                   ": its front process must be a running process of a known Space";
        }
    }
    if (scene.ownPid < 0) {
        return std::string("the own pid must not be negative");
    }

    std::set<std::uint32_t> numbers;
    std::set<std::uint64_t> objects;
    std::set<std::pair<std::int32_t, std::uint64_t>> remoteNumbers;
    for (const auto& w : scene.windows) {
        if (w.number == 0 || !numbers.insert(w.number).second) {
            return windowWhere(w) + ": window numbers must be unique and not 0";
        }
    }
    for (const auto& w : scene.windows) {
        std::string where = windowWhere(w);
        if (!live.contains(w.owner)) {
            return where + ": its owner is not a running process";
        }
        if (!finiteRect(w.frame)) {
            return where + ": the frame must be finite";
        }
        if (!std::isfinite(w.alpha) || w.alpha < 0 || w.alpha > 1) {
            return where + ": alpha must be within 0 and 1";
        }
        std::set<std::uint64_t> own;
        for (auto space : w.spaces) {
            if (!spaces.contains(space) || !own.insert(space).second) {
                return where + ": its Spaces must be known Spaces, each once";
            }
        }
        if (w.parent == w.number || (w.parent != 0 && !numbers.contains(w.parent))) {
            return where + ": its parent must be another known window";
        }
        if (w.object < firstInterfaceObject || !objects.insert(w.object).second) {
            return where + ": objects must be unique and at least " +
                   std::to_string(firstInterfaceObject);
        }
        if (w.generation == 0) {
            return where + ": generations start at 1";
        }
        if (w.remoteNumber && !remoteNumbers.insert({w.owner, *w.remoteNumber}).second) {
            return where + ": two objects of one process share a remote number";
        }
        if (auto problem = checkOverrides(w.attributes, where)) {
            return problem;
        }
        if (auto problem = checkNames(w.unsupportedNotifications, where)) {
            return problem;
        }
        if (!finiteValue(PropertyValue(w.listEntry))) {
            return where + ": list entries must be finite and their keys unique";
        }
    }
    for (const auto& e : scene.elements) {
        std::string where = "element " + std::to_string(e.object);
        if (!live.contains(e.owner)) {
            return where + ": its owner is not a running process";
        }
        if (e.object < firstInterfaceObject || !objects.insert(e.object).second) {
            return where + ": objects must be unique and at least " +
                   std::to_string(firstInterfaceObject);
        }
        if (e.generation == 0) {
            return where + ": generations start at 1";
        }
        if (e.remoteNumber && !remoteNumbers.insert({e.owner, *e.remoteNumber}).second) {
            return where + ": two objects of one process share a remote number";
        }
        if (auto problem = checkOverrides(e.attributes, where)) {
            return problem;
        }
    }
    if (!finiteValue(PropertyValue(scene.extraListEntries))) {
        return std::string("extra list entries must be finite");
    }
    return std::nullopt;
}

// ---- Construction and state

Desktop::Desktop(Scene scene) : scene_(std::move(scene)) {
    if (auto problem = validateScene(scene_)) {
        fatal("Simulated desktop: invalid scene: " + *problem);
    }
    syncRuntime();
}

std::shared_ptr<Desktop> Desktop::make(Scene scene, std::string* error) {
    if (auto problem = validateScene(scene)) {
        if (error != nullptr) {
            *error = *problem;
        }
        return nullptr;
    }
    return std::make_shared<Desktop>(std::move(scene));
}

Scene Desktop::scene() const {
    std::lock_guard lock(mutex_);
    return scene_;
}

void Desktop::syncRuntime() {
    // Processes are only ever appended, so the runtime record of a process keeps its index.
    // An icon object lives as long as its name stays, like an application's icon for the
    // life of its process.
    runtime_.resize(scene_.processes.size());
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        const auto& p = scene_.processes[i];
        auto& r = runtime_[i];
        if (r.serial == 0) {
            r.serial = nextSerial_++;
        }
        if (!p.icon) {
            r.icon.reset();
        } else if (!r.icon || r.icon->name != *p.icon) {
            r.icon = std::make_shared<const Image>(Image{*p.icon, Size{128, 128}});
        }
    }
}

void Desktop::record(EventKind kind, std::int32_t pid, std::uint32_t window, std::string detail) {
    Event event{++sequence_, kind, pid, window, std::move(detail)};
    ++counts_[static_cast<std::size_t>(kind)];
    if (isChange(kind) && !listeners_.empty()) {
        pending_.push_back(event);
    }
    log_.push_back(std::move(event));
    if (log_.size() > logLimit) {
        log_.pop_front();
    }
}

bool Desktop::change(Event event, const std::function<bool(Scene&, Event&)>& edit) {
    {
        std::lock_guard lock(mutex_);
        Scene next = scene_;
        if (!edit(next, event) || validateScene(next)) {
            return false;
        }
        std::swap(scene_, next);
        syncRuntime();
        record(event.kind, event.pid, event.window, std::move(event.detail));
        if (!observers_.empty() || !workspaceObservers_.empty()) {
            post(next);
        }
    }
    deliver();
    return true;
}

void Desktop::deliver() {
    // A listener that changes the model runs inside a delivery: the loop below picks its event
    // up once the current ones are done.
    if (deliverer_.load() == std::this_thread::get_id()) {
        return;
    }
    std::lock_guard delivery(deliveryMutex_);
    deliverer_.store(std::this_thread::get_id());
    for (;;) {
        std::vector<Event> batch;
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            for (const auto& [id, listener] : listeners_) {
                listeners.push_back(listener);
            }
        }
        if (batch.empty()) {
            break;
        }
        for (const auto& event : batch) {
            for (const auto& listener : listeners) {
                (*listener)(event);
            }
        }
    }
    deliverer_.store(std::thread::id());
}

void Desktop::forgetTimeouts(const std::function<bool(const AXElement&)>& dead) {
    std::erase_if(timeouts_, [&](const auto& entry) { return dead(entry.first); });
}

// ---- Changes

namespace {

Event changeEvent(EventKind kind, std::int32_t pid = 0, std::uint32_t window = 0,
                  std::string detail = {}) {
    return Event{0, kind, pid, window, std::move(detail)};
}

auto findRunning(Scene& s, std::int32_t pid) {
    return std::find_if(s.processes.begin(), s.processes.end(),
                        [&](const auto& p) { return p.pid == pid && !p.terminated; });
}

auto findWindowIn(Scene& s, std::uint32_t number) {
    return std::find_if(s.windows.begin(), s.windows.end(),
                        [&](const auto& w) { return w.number == number; });
}

} // namespace

bool Desktop::launch(ProcessSpec process) {
    auto event = changeEvent(EventKind::processLaunched, process.pid, 0, process.name.value_or(""));
    return change(std::move(event), [&](Scene& s, Event&) {
        if (process.terminated) {
            return false;
        }
        s.processes.push_back(std::move(process));
        return true;
    });
}

bool Desktop::terminate(std::int32_t pid) {
    bool done = change(changeEvent(EventKind::processTerminated, pid), [&](Scene& s, Event&) {
        auto it = findRunning(s, pid);
        if (it == s.processes.end()) {
            return false;
        }
        it->terminated = true;
        if (s.frontmost == pid) {
            s.frontmost.reset();
        }
        std::erase_if(s.spaceFrontProcesses,
                      [&](const auto& entry) { return entry.second == pid; });
        std::erase_if(s.windows, [&](const auto& w) { return w.owner == pid; });
        std::erase_if(s.elements, [&](const auto& e) { return e.owner == pid; });
        for (auto& w : s.windows) {
            // A window of another process attached to a removed one stays, detached.
            if (w.parent != 0 && findWindowIn(s, w.parent) == s.windows.end()) {
                w.parent = 0;
            }
        }
        return true;
    });
    if (done) {
        std::lock_guard lock(mutex_);
        forgetTimeouts(
            [&](const AXElement& e) { return e.pid == pid && e.object >= firstInterfaceObject; });
    }
    return done;
}

bool Desktop::editProcess(std::int32_t pid, const std::function<void(ProcessSpec&)>& edit) {
    return change(changeEvent(EventKind::processChanged, pid), [&](Scene& s, Event&) {
        auto it = findRunning(s, pid);
        if (it == s.processes.end()) {
            return false;
        }
        edit(*it);
        // Terminating goes through terminate(), which also removes the windows.
        return it->pid == pid && !it->terminated;
    });
}

bool Desktop::addWindow(WindowSpec window) {
    auto event = changeEvent(EventKind::windowAdded, window.owner, window.number, window.title);
    return change(std::move(event), [&](Scene& s, Event&) {
        s.windows.insert(s.windows.begin(), std::move(window));
        return true;
    });
}

bool Desktop::removeWindow(std::uint32_t number) {
    AXElement old;
    bool done = change(changeEvent(EventKind::windowRemoved, 0, number), [&](Scene& s, Event& e) {
        auto it = findWindowIn(s, number);
        if (it == s.windows.end()) {
            return false;
        }
        e.pid = it->owner;
        old = AXElement{it->owner, it->object, it->generation};
        s.windows.erase(it);
        for (auto& w : s.windows) {
            if (w.parent == number) {
                w.parent = 0;
            }
        }
        return true;
    });
    if (done) {
        std::lock_guard lock(mutex_);
        forgetTimeouts(
            [&](const AXElement& e) { return e.pid == old.pid && e.object == old.object; });
    }
    return done;
}

bool Desktop::editWindow(std::uint32_t number, const std::function<void(WindowSpec&)>& edit) {
    return change(changeEvent(EventKind::windowChanged, 0, number), [&](Scene& s, Event& e) {
        auto it = findWindowIn(s, number);
        if (it == s.windows.end()) {
            return false;
        }
        WindowSpec before = *it;
        e.pid = before.owner;
        edit(*it);
        return it->number == before.number && it->owner == before.owner &&
               it->object == before.object && it->generation == before.generation;
    });
}

bool Desktop::replaceElement(std::uint32_t number) {
    AXElement old;
    bool done = change(changeEvent(EventKind::elementReplaced, 0, number), [&](Scene& s, Event& e) {
        auto it = findWindowIn(s, number);
        if (it == s.windows.end()) {
            return false;
        }
        e.pid = it->owner;
        old = AXElement{it->owner, it->object, it->generation};
        ++it->generation;
        return true;
    });
    if (done) {
        std::lock_guard lock(mutex_);
        forgetTimeouts([&](const AXElement& e) { return e == old; });
    }
    return done;
}

bool Desktop::addElement(ElementSpec element) {
    auto event = changeEvent(EventKind::elementAdded, element.owner, 0, element.role);
    return change(std::move(event), [&](Scene& s, Event&) {
        s.elements.push_back(std::move(element));
        return true;
    });
}

bool Desktop::removeElement(std::int32_t pid, std::uint64_t object) {
    auto event = changeEvent(EventKind::elementRemoved, pid, 0, std::to_string(object));
    bool done = change(std::move(event), [&](Scene& s, Event&) {
        return std::erase_if(s.elements, [&](const auto& e) {
                   return e.owner == pid && e.object == object;
               }) > 0;
    });
    if (done) {
        std::lock_guard lock(mutex_);
        forgetTimeouts([&](const AXElement& e) { return e.pid == pid && e.object == object; });
    }
    return done;
}

bool Desktop::setCurrentSpace(std::uint32_t display, std::uint64_t space) {
    auto event =
        changeEvent(EventKind::currentSpaceChanged, 0, 0,
                    "display " + std::to_string(display) + " Space " + std::to_string(space));
    return change(std::move(event), [&](Scene& s, Event&) {
        for (auto& d : s.displays) {
            if (d.id != display) {
                continue;
            }
            if (d.currentSpace == space) {
                return true;
            }
            // The Space left behind remembers who was in front there; the Space arrived at
            // brings its own front process forward.
            if (s.frontmost) {
                s.spaceFrontProcesses[d.currentSpace] = *s.frontmost;
            }
            d.currentSpace = space;
            if (auto front = s.spaceFrontProcesses.find(space);
                front != s.spaceFrontProcesses.end()) {
                s.frontmost = front->second;
            }
            return true;
        }
        return false;
    });
}

bool Desktop::setFrontmost(std::optional<std::int32_t> pid) {
    auto event = changeEvent(EventKind::frontmostChanged, pid.value_or(0), 0,
                             pid ? "" : "no frontmost application");
    return change(std::move(event), [&](Scene& s, Event&) {
        s.frontmost = pid;
        return true;
    });
}

bool Desktop::raiseWindow(std::uint32_t number) {
    return change(changeEvent(EventKind::windowChanged, 0, number, "raised"),
                  [&](Scene& s, Event& e) {
                      auto it = findWindowIn(s, number);
                      if (it == s.windows.end()) {
                          return false;
                      }
                      e.pid = it->owner;
                      // The window goes to the front with its sheets, each group keeping its
                      // order.
                      std::stable_partition(s.windows.begin(), s.windows.end(), [&](const auto& w) {
                          return w.number == number || w.parent == number;
                      });
                      return true;
                  });
}

void Desktop::setSymbolAvailable(std::string_view symbol, bool available) {
    auto event = changeEvent(EventKind::symbolChanged, 0, 0,
                             std::string(symbol) + (available ? " present" : " missing"));
    change(std::move(event), [&](Scene& s, Event&) {
        std::erase(s.missingSymbols, std::string(symbol));
        if (!available) {
            s.missingSymbols.emplace_back(symbol);
        }
        return true;
    });
}

void Desktop::setWindowListAvailable(bool available) {
    auto event = changeEvent(EventKind::windowServerChanged, 0, 0,
                             available ? "window list available" : "window list unavailable");
    change(std::move(event), [&](Scene& s, Event&) {
        s.windowListAvailable = available;
        return true;
    });
}

void Desktop::setWindowQueryAvailable(bool available) {
    auto event = changeEvent(EventKind::windowServerChanged, 0, 0,
                             available ? "window query available" : "window query unavailable");
    change(std::move(event), [&](Scene& s, Event&) {
        s.windowQueryAvailable = available;
        return true;
    });
}

void Desktop::setExtraListEntries(PropertyArray entries) {
    change(changeEvent(EventKind::windowServerChanged, 0, 0, "extra list entries"),
           [&](Scene& s, Event&) {
               s.extraListEntries = std::move(entries);
               return true;
           });
}

// ---- Event log and listeners

std::vector<Event> Desktop::events() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<Event> Desktop::events(EventKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> result;
    for (const auto& e : log_) {
        if (e.kind == kind) {
            result.push_back(e);
        }
    }
    return result;
}

std::uint64_t Desktop::count(EventKind kind) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<std::size_t>(kind)];
}

void Desktop::clearEvents() {
    std::lock_guard lock(mutex_);
    log_.clear();
    counts_.fill(0);
}

std::uint64_t Desktop::addListener(Listener listener) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextListener_++;
    listeners_.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void Desktop::removeListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == id; });
}

// ---- Lookups under the lock

const ProcessSpec* Desktop::liveProcess(std::int32_t pid) const {
    for (const auto& p : scene_.processes) {
        if (p.pid == pid && !p.terminated) {
            return &p;
        }
    }
    return nullptr;
}

const WindowSpec* Desktop::findWindow(std::uint32_t number) const {
    for (const auto& w : scene_.windows) {
        if (w.number == number) {
            return &w;
        }
    }
    return nullptr;
}

Desktop::Target Desktop::resolve(const AXElement& element) const {
    Target target;
    if (element.pid == 0 && element.object == systemWideObject && element.generation == 0) {
        target.kind = Target::Kind::systemWide;
        return target;
    }
    target.process = liveProcess(element.pid);
    if (target.process == nullptr) {
        return target;
    }
    if (element.object == applicationObject && element.generation == 0) {
        target.kind = Target::Kind::application;
        return target;
    }
    for (const auto& w : scene_.windows) {
        if (w.owner == element.pid && w.object == element.object) {
            if (w.generation == element.generation) {
                target.kind = Target::Kind::window;
                target.window = &w;
            }
            return target;
        }
    }
    for (const auto& e : scene_.elements) {
        if (e.owner == element.pid && e.object == element.object) {
            if (e.generation == element.generation) {
                target.kind = Target::Kind::element;
                target.element = &e;
            }
            return target;
        }
    }
    return target;
}

std::optional<AXElement> Desktop::objectElement(const ObjectReference& reference) const {
    for (const auto& w : scene_.windows) {
        if (w.owner == reference.pid && w.object == reference.object) {
            return elementOf(w);
        }
    }
    for (const auto& e : scene_.elements) {
        if (e.owner == reference.pid && e.object == reference.object) {
            return AXElement{e.owner, e.object, e.generation};
        }
    }
    return std::nullopt;
}

bool Desktop::onVisibleSpace(const WindowSpec& window) const {
    return onVisibleSpaceIn(scene_, window);
}

bool Desktop::isListed(const WindowSpec& window) const {
    return isListedIn(scene_, window);
}

bool Desktop::isOnScreen(const WindowSpec& window) const {
    if (window.onScreen) {
        return *window.onScreen;
    }
    const ProcessSpec* owner = liveProcess(window.owner);
    return !window.minimized && owner != nullptr && !owner->hidden && onVisibleSpace(window);
}

std::vector<AXElement> Desktop::listedWindows(std::int32_t pid) const {
    std::vector<AXElement> result;
    for (const auto& w : scene_.windows) {
        if (w.owner == pid && isListed(w)) {
            result.push_back(AXElement{w.owner, w.object, w.generation});
        }
    }
    return result;
}

double Desktop::timeoutLocked(const AXElement& element) const {
    auto it = timeouts_.find(element);
    return it != timeouts_.end() ? it->second : globalTimeout_;
}

// ---- Accessibility

Desktop::Message Desktop::message(const Target& target, const AXElement& element,
                                  std::string_view attribute) const {
    const AttributeOverrides& overrides = target.window    ? target.window->attributes
                                          : target.element ? target.element->attributes
                                                           : target.process->attributes;
    Message m;
    if (auto found = overrides.find(attribute); found != overrides.end()) {
        m.override = &found->second;
    }
    m.timeout = timeoutLocked(element);
    m.delay = target.process->messageDelay + (m.override ? m.override->delay : 0);
    m.timedOut = target.process->hung || m.delay > m.timeout;
    return m;
}

AXError Desktop::deriveWindowAttribute(const WindowSpec& w, std::string_view attribute,
                                       AXValue& value) const {
    if (attribute == "AXRole") {
        value = w.role;
    } else if (attribute == "AXSubrole") {
        if (w.subrole.empty()) {
            return AXError::noValue;
        }
        value = w.subrole;
    } else if (attribute == "AXTitle") {
        value = w.title;
    } else if (attribute == "AXPosition") {
        value = w.frame.origin;
    } else if (attribute == "AXSize") {
        value = w.frame.size;
    } else if (attribute == "AXMinimized") {
        value = w.minimized;
    } else if (attribute == "AXFullScreen") {
        value = w.fullScreen;
    } else if (attribute == "AXMain" || attribute == "AXFocused") {
        value = focusedIn(scene_, w.owner, attribute == "AXMain") == &w;
    } else if (attribute == "AXChildren") {
        // Sheets and other windows attached to this one.
        std::vector<AXElement> children;
        for (const auto& other : scene_.windows) {
            if (other.parent == w.number) {
                children.push_back(elementOf(other));
            }
        }
        value = std::move(children);
    } else if (attribute == "AXParent") {
        if (const WindowSpec* host = w.parent != 0 ? findWindow(w.parent) : nullptr) {
            value = AXElement{host->owner, host->object, host->generation};
        } else {
            value = AXElement{w.owner, applicationObject, 0};
        }
    } else {
        return AXError::attributeUnsupported;
    }
    return AXError::success;
}

AXError Desktop::deriveApplicationAttribute(const ProcessSpec& p, std::string_view attribute,
                                            AXValue& value) const {
    if (attribute == "AXRole") {
        value = std::string("AXApplication");
    } else if (attribute == "AXTitle") {
        if (!p.name) {
            return AXError::noValue;
        }
        value = *p.name;
    } else if (attribute == "AXWindows" || attribute == "AXChildren") {
        value = listedWindows(p.pid);
    } else if (attribute == "AXFocusedUIElement" && p.focusedElement &&
               objectElement(*p.focusedElement)) {
        value = *objectElement(*p.focusedElement);
    } else if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow" ||
               attribute == "AXFocusedUIElement") {
        // Without a focused element of its own, the focused element is the focused window.
        auto front = focusedElementIn(scene_, p.pid, attribute == "AXMainWindow");
        if (!front) {
            return AXError::noValue;
        }
        value = *front;
    } else if (attribute == "AXHidden") {
        value = p.hidden;
    } else if (attribute == "AXFrontmost") {
        value = scene_.frontmost == p.pid;
    } else {
        return AXError::attributeUnsupported;
    }
    return AXError::success;
}

Desktop::Answer Desktop::copyAttributeValue(const AXElement& element, std::string_view attribute,
                                            AXValue& value) {
    value = std::monostate{};
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    std::uint32_t number = target.window != nullptr ? target.window->number : 0;
    record(EventKind::attributeRead, element.pid, number, std::string(attribute));

    switch (target.kind) {
    case Target::Kind::invalid:
        // A process that is gone cannot answer; an object that is gone is invalid.
        if (target.process == nullptr && element.object == applicationObject) {
            return {AXError::cannotComplete, 0};
        }
        return {AXError::invalidElement, 0};
    case Target::Kind::systemWide: {
        auto found = scene_.systemWideAttributes.find(attribute);
        if (found != scene_.systemWideAttributes.end()) {
            const AttributeOverride& override = found->second;
            double timeout = timeoutLocked(element);
            if (override.delay > timeout) {
                return {AXError::cannotComplete, timeout};
            }
            if (override.error) {
                return {*override.error, override.delay};
            }
            if (override.value) {
                value = *override.value;
                return {AXError::success, override.delay};
            }
        }
        double delay = found != scene_.systemWideAttributes.end() ? found->second.delay : 0;
        if (attribute == "AXRole") {
            value = std::string("AXSystemWide");
            return {AXError::success, delay};
        }
        if (attribute == "AXFocusedApplication") {
            if (!scene_.frontmost) {
                return {AXError::noValue, delay};
            }
            value = applicationElementOf(*scene_.frontmost);
            return {AXError::success, delay};
        }
        return {AXError::attributeUnsupported, delay};
    }
    default:
        break;
    }

    const auto [override, delay, timeout, timedOut] = message(target, element, attribute);
    if (timedOut) {
        return {AXError::cannotComplete, timeout};
    }
    if (override && override->error) {
        return {*override->error, delay};
    }
    if (override && override->value) {
        value = *override->value;
        return {AXError::success, delay};
    }
    AXError error = AXError::attributeUnsupported;
    switch (target.kind) {
    case Target::Kind::application:
        error = deriveApplicationAttribute(*target.process, attribute, value);
        break;
    case Target::Kind::window:
        error = deriveWindowAttribute(*target.window, attribute, value);
        break;
    case Target::Kind::element:
        if (attribute == "AXRole") {
            value = target.element->role;
            error = AXError::success;
        } else if (attribute == "AXSubrole") {
            error = target.element->subrole.empty() ? AXError::noValue : AXError::success;
            if (error == AXError::success) {
                value = target.element->subrole;
            }
        } else if (attribute == "AXWindow") {
            const WindowSpec* w = findWindow(target.element->windowNumber);
            error = w != nullptr && w->owner == element.pid ? AXError::success : AXError::noValue;
            if (w != nullptr && error == AXError::success) {
                value = elementOf(*w);
            }
        }
        break;
    default:
        break;
    }
    if (error != AXError::success) {
        value = std::monostate{};
    }
    return {error, delay};
}

AXError Desktop::setMessagingTimeout(const AXElement& element, float seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return AXError::illegalArgument;
    }
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    if (target.kind == Target::Kind::systemWide) {
        globalTimeout_ = seconds > 0 ? seconds : defaultMessagingTimeout;
        return AXError::success;
    }
    // An application element is a plain handle: its timeout can be set whether or not the
    // process runs.
    bool handle = element.object == applicationObject && element.generation == 0;
    if (target.kind == Target::Kind::invalid && !handle) {
        return AXError::invalidElement;
    }
    if (seconds > 0) {
        timeouts_[element] = seconds;
    } else {
        timeouts_.erase(element);
    }
    return AXError::success;
}

double Desktop::messagingTimeout(const AXElement& element) const {
    std::lock_guard lock(mutex_);
    return timeoutLocked(element);
}

AXElement Desktop::applicationElement(std::int32_t pid) const {
    return AXElement{pid, applicationObject, 0};
}

AXElement Desktop::systemWideElement() const {
    return AXElement{0, systemWideObject, 0};
}

AXError Desktop::elementPid(const AXElement& element, std::int32_t& pid) const {
    pid = 0;
    if (element.object == applicationObject && element.generation == 0) {
        pid = element.pid;
        return AXError::success;
    }
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    if (target.kind == Target::Kind::systemWide) {
        return AXError::illegalArgument;
    }
    if (target.kind == Target::Kind::invalid) {
        return AXError::invalidElement;
    }
    pid = element.pid;
    return AXError::success;
}

Desktop::Answer Desktop::windowNumber(const AXElement& element, std::uint32_t& window) {
    window = 0;
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    record(EventKind::windowNumberRead, element.pid,
           target.window != nullptr ? target.window->number : 0, "");
    if (target.kind == Target::Kind::invalid) {
        return {AXError::invalidElement, 0};
    }
    if (target.kind == Target::Kind::systemWide || target.kind == Target::Kind::application) {
        return {AXError::illegalArgument, 0};
    }
    const auto [override, delay, timeout, timedOut] =
        message(target, element, AccessibilitySymbol::getWindow);
    if (timedOut) {
        return {AXError::cannotComplete, timeout};
    }
    if (override && override->error) {
        return {*override->error, delay};
    }
    if (override && override->value) {
        if (const auto* n = std::get_if<std::int64_t>(&*override->value);
            n != nullptr && *n >= 0 && *n <= 0xFFFFFFFF) {
            window = static_cast<std::uint32_t>(*n);
            return {AXError::success, delay};
        }
        return {AXError::failure, delay};
    }
    window = target.window ? target.window->number : target.element->windowNumber;
    return {AXError::success, delay};
}

Desktop::Answer Desktop::isAttributeSettable(const AXElement& element, std::string_view attribute,
                                             bool& settable) {
    settable = false;
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    record(EventKind::settableRead, element.pid,
           target.window != nullptr ? target.window->number : 0, std::string(attribute));
    switch (target.kind) {
    case Target::Kind::invalid:
        if (target.process == nullptr && element.object == applicationObject) {
            return {AXError::cannotComplete, 0};
        }
        return {AXError::invalidElement, 0};
    case Target::Kind::systemWide:
        return {AXError::attributeUnsupported, 0};
    default:
        break;
    }
    const auto [override, delay, timeout, timedOut] = message(target, element, attribute);
    if (timedOut) {
        return {AXError::cannotComplete, timeout};
    }
    if (override && override->settableError) {
        return {*override->settableError, delay};
    }
    // Only an attribute the element has can be asked about.
    AXValue ignored;
    AXError has = AXError::attributeUnsupported;
    switch (target.kind) {
    case Target::Kind::application:
        has = deriveApplicationAttribute(*target.process, attribute, ignored);
        break;
    case Target::Kind::window:
        has = deriveWindowAttribute(*target.window, attribute, ignored);
        break;
    default:
        has = attribute == "AXRole" || attribute == "AXSubrole" || attribute == "AXWindow"
                  ? AXError::success
                  : AXError::attributeUnsupported;
        break;
    }
    if (override == nullptr && has == AXError::attributeUnsupported) {
        return {AXError::attributeUnsupported, delay};
    }
    if (override && override->settable) {
        settable = *override->settable;
    } else if (target.kind == Target::Kind::window) {
        settable = listed(settableWindowAttributes, attribute);
    } else if (target.kind == Target::Kind::application) {
        settable = listed(settableApplicationAttributes, attribute);
    }
    return {AXError::success, delay};
}

// ---- Observers

// The application's handle to an observer. When the last handle goes, the model forgets the
// observer.
class Desktop::ObserverHandle final : public AXObserverObject {
public:
    ObserverHandle(std::weak_ptr<Desktop> desktop, std::uint64_t id)
        : desktop_(std::move(desktop)), id_(id) {}
    ~ObserverHandle() override {
        if (auto desktop = desktop_.lock()) {
            desktop->dropObserver(id_);
        }
    }
    std::uint64_t id() const { return id_; }

private:
    const std::weak_ptr<Desktop> desktop_;
    const std::uint64_t id_;
};

std::uint64_t Desktop::id(const AXObserver& observer) {
    const auto* handle = dynamic_cast<const ObserverHandle*>(observer.get());
    return handle != nullptr ? handle->id() : 0;
}

Desktop::ObserverRecord* Desktop::observerRecord(const AXObserver& observer) {
    const auto* handle = dynamic_cast<const ObserverHandle*>(observer.get());
    if (handle == nullptr) {
        return nullptr;
    }
    auto it = observers_.find(handle->id());
    if (it == observers_.end() || it->second.handle.lock() != observer) {
        return nullptr;
    }
    return &it->second;
}

AXError Desktop::createObserver(std::int32_t pid, AXObserverCallback callback,
                                AXObserver& observer) {
    observer.reset();
    std::lock_guard lock(mutex_);
    auto answer = [&](AXError error) {
        record(EventKind::observerCreated, pid, 0,
               error == AXError::success ? "" : std::to_string(static_cast<int>(error)));
        return error;
    };
    if (pid < 1 || !callback) {
        return answer(AXError::illegalArgument);
    }
    std::size_t index = scene_.processes.size();
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        if (scene_.processes[i].pid == pid && !scene_.processes[i].terminated) {
            index = i;
        }
    }
    if (index == scene_.processes.size()) {
        return answer(AXError::cannotComplete);
    }
    if (auto error = scene_.processes[index].observerError) {
        return answer(*error);
    }
    std::uint64_t id = nextObserver_++;
    auto handle = std::make_shared<ObserverHandle>(weak_from_this(), id);
    ObserverRecord entry;
    entry.pid = pid;
    entry.process = index;
    entry.handle = handle;
    entry.callback = std::make_shared<const AXObserverCallback>(std::move(callback));
    observers_.emplace(id, std::move(entry));
    observer = std::move(handle);
    return answer(AXError::success);
}

bool Desktop::postsNotification(const Target& target, std::string_view notification) const {
    if (contains(target.process->unsupportedNotifications, notification)) {
        return false;
    }
    switch (target.kind) {
    case Target::Kind::application:
        // The application element hears the notifications of all its windows too.
        return listed(applicationNotifications, notification) ||
               listed(windowNotifications, notification);
    case Target::Kind::window:
        return listed(windowNotifications, notification) &&
               !contains(target.window->unsupportedNotifications, notification);
    case Target::Kind::element:
        return notification == AXNotification::uiElementDestroyed;
    default:
        return false;
    }
}

Desktop::Answer Desktop::addNotification(const AXObserver& observer, const AXElement& element,
                                         std::string_view notification, void* refcon) {
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    Answer result{};
    ObserverRecord* entry = observerRecord(observer);
    double timeout = timeoutLocked(element);
    if (entry == nullptr) {
        result.error = AXError::invalidObserver;
    } else if (target.kind == Target::Kind::systemWide || element.pid != entry->pid) {
        result.error = AXError::illegalArgument;
    } else if (scene_.processes[entry->process].terminated ||
               (target.kind == Target::Kind::invalid && target.process == nullptr)) {
        result.error = AXError::cannotComplete;
    } else if (target.kind == Target::Kind::invalid) {
        result.error = AXError::invalidElement;
    } else if (target.process->hung || target.process->messageDelay > timeout) {
        result = {AXError::cannotComplete, timeout};
    } else {
        result.seconds = target.process->messageDelay;
        if (!postsNotification(target, notification)) {
            result.error = AXError::notificationUnsupported;
        } else if (std::any_of(entry->subscriptions.begin(), entry->subscriptions.end(),
                               [&](const Subscription& s) {
                                   return s.element == element && s.notification == notification;
                               })) {
            result.error = AXError::notificationAlreadyRegistered;
        } else {
            entry->subscriptions.push_back({element, std::string(notification), refcon});
        }
    }
    std::string detail(notification);
    if (result.error != AXError::success) {
        detail += " " + std::to_string(static_cast<int>(result.error));
    }
    record(EventKind::notificationAdded, element.pid,
           target.window != nullptr ? target.window->number : 0, std::move(detail));
    return result;
}

Desktop::Answer Desktop::removeNotification(const AXObserver& observer, const AXElement& element,
                                            std::string_view notification) {
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    Answer result{};
    ObserverRecord* entry = observerRecord(observer);
    double timeout = timeoutLocked(element);
    auto matches = [&](const Subscription& s) {
        return s.element == element && s.notification == notification;
    };
    if (entry == nullptr) {
        result.error = AXError::invalidObserver;
    } else if (target.kind == Target::Kind::systemWide || element.pid != entry->pid) {
        result.error = AXError::illegalArgument;
    } else if (target.kind == Target::Kind::invalid) {
        // A subscription to an object that is gone ended with it.
        std::erase_if(entry->subscriptions, matches);
        result.error =
            target.process == nullptr ? AXError::cannotComplete : AXError::invalidElement;
    } else if (target.process->hung || target.process->messageDelay > timeout) {
        result = {AXError::cannotComplete, timeout};
    } else {
        result.seconds = target.process->messageDelay;
        if (std::erase_if(entry->subscriptions, matches) == 0) {
            result.error = AXError::notificationNotRegistered;
        }
    }
    std::string detail(notification);
    if (result.error != AXError::success) {
        detail += " " + std::to_string(static_cast<int>(result.error));
    }
    record(EventKind::notificationRemoved, element.pid,
           target.window != nullptr ? target.window->number : 0, std::move(detail));
    return result;
}

std::shared_ptr<Desktop::Channel> Desktop::joinChannel(Executor& executor) {
    for (auto& channel : channels_) {
        if (channel->executor == &executor) {
            ++channel->users;
            return channel;
        }
    }
    auto channel = std::make_shared<Channel>();
    channel->executor = &executor;
    channel->users = 1;
    channel->source =
        executor.makeSource([desktop = weak_from_this(), weak = std::weak_ptr<Channel>(channel)] {
            auto self = desktop.lock();
            auto channel = weak.lock();
            if (self && channel) {
                self->drain(channel);
            }
        });
    channels_.push_back(channel);
    return channel;
}

void Desktop::leaveChannel(std::shared_ptr<Channel>& channel, std::uint64_t target, bool workspace,
                           std::vector<std::shared_ptr<Channel>>& dropped) {
    if (!channel) {
        return;
    }
    // What waits for this user is dropped, so that joining again later does not bring it back.
    std::erase_if(channel->queue, [&](const Delivery& d) {
        return d.target == target && d.workspace == workspace;
    });
    if (--channel->users == 0) {
        std::erase(channels_, channel);
        channel->source.cancel();
    }
    dropped.push_back(std::move(channel));
}

void Desktop::addObserverToRunLoop(const AXObserver& observer, Executor& loop) {
    std::vector<std::shared_ptr<Channel>> dropped;
    std::lock_guard lock(mutex_);
    ObserverRecord* entry = observerRecord(observer);
    if (entry == nullptr || (entry->channel && entry->channel->executor == &loop)) {
        return;
    }
    leaveChannel(entry->channel, id(observer), false, dropped);
    entry->channel = joinChannel(loop);
}

void Desktop::removeObserverFromRunLoop(const AXObserver& observer, Executor& loop) {
    std::vector<std::shared_ptr<Channel>> dropped;
    std::lock_guard lock(mutex_);
    ObserverRecord* entry = observerRecord(observer);
    if (entry != nullptr && entry->channel && entry->channel->executor == &loop) {
        leaveChannel(entry->channel, id(observer), false, dropped);
    }
}

void Desktop::dropObserver(std::uint64_t id) {
    // What the observer held goes after the lock is released.
    std::vector<std::shared_ptr<Channel>> dropped;
    std::shared_ptr<const AXObserverCallback> callback;
    std::lock_guard lock(mutex_);
    auto it = observers_.find(id);
    if (it == observers_.end()) {
        return;
    }
    callback = std::move(it->second.callback);
    leaveChannel(it->second.channel, id, false, dropped);
    observers_.erase(it);
}

std::vector<std::string> Desktop::subscriptions(const AXElement& element) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [id, entry] : observers_) {
        for (const auto& s : entry.subscriptions) {
            if (s.element == element) {
                names.push_back(s.notification);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t Desktop::observerCount(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(observers_.begin(), observers_.end(), [&](const auto& entry) {
            return entry.second.pid == pid && !scene_.processes[entry.second.process].terminated;
        }));
}

void Desktop::post(const Scene& before) {
    std::vector<std::shared_ptr<Channel>> woken;
    auto enqueue = [&](const std::shared_ptr<Channel>& channel, Delivery delivery) {
        channel->queue.push_back(std::move(delivery));
        if (std::find(woken.begin(), woken.end(), channel) == woken.end()) {
            woken.push_back(channel);
        }
    };

    std::vector<AXElement> gone;
    if (!observers_.empty()) {
        for (const auto& n : accessibilityNotifications(before, scene_, gone)) {
            auto app = applicationElementOf(n.pid);
            for (auto& [id, entry] : observers_) {
                if (entry.pid != n.pid || !entry.channel ||
                    scene_.processes[entry.process].terminated) {
                    continue;
                }
                // A subscription on the element itself wins over one on its application.
                const Subscription* match = nullptr;
                for (const auto& s : entry.subscriptions) {
                    if (s.notification != n.name) {
                        continue;
                    }
                    if (s.element == n.on) {
                        match = &s;
                        break;
                    }
                    if (s.element == app && match == nullptr) {
                        match = &s;
                    }
                }
                if (match == nullptr) {
                    continue;
                }
                enqueue(entry.channel,
                        Delivery{id, false, n.about, std::string(n.name), match->refcon, {}});
                record(EventKind::notificationPosted, n.pid, n.window, std::string(n.name));
            }
        }
        // Subscriptions end with their objects, and all of them with their process.
        for (auto& [id, entry] : observers_) {
            if (scene_.processes[entry.process].terminated) {
                entry.subscriptions.clear();
                continue;
            }
            std::erase_if(entry.subscriptions, [&](const Subscription& s) {
                return std::find(gone.begin(), gone.end(), s.element) != gone.end();
            });
        }
    }

    if (!workspaceObservers_.empty()) {
        std::vector<WorkspaceEvent> events;
        auto app = [&](std::size_t index) {
            return std::optional<RunningApplication>(describe(index));
        };
        for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
            const auto& p = scene_.processes[i];
            if (i >= before.processes.size()) {
                events.push_back({WorkspaceNotification::didLaunchApplication, app(i)});
                continue;
            }
            const auto& b = before.processes[i];
            if (!b.terminated && p.terminated) {
                events.push_back({WorkspaceNotification::didTerminateApplication, app(i)});
            } else if (!p.terminated && b.hidden != p.hidden) {
                events.push_back({p.hidden ? WorkspaceNotification::didHideApplication
                                           : WorkspaceNotification::didUnhideApplication,
                                  app(i)});
            }
        }
        if (scene_.frontmost && scene_.frontmost != before.frontmost) {
            for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
                if (scene_.processes[i].pid == *scene_.frontmost &&
                    !scene_.processes[i].terminated) {
                    events.push_back({WorkspaceNotification::didActivateApplication, app(i)});
                }
            }
        }
        bool spaceChanged = false;
        for (const auto& d : scene_.displays) {
            for (const auto& o : before.displays) {
                spaceChanged = spaceChanged || (o.id == d.id && o.currentSpace != d.currentSpace);
            }
        }
        if (spaceChanged) {
            events.push_back({WorkspaceNotification::activeSpaceDidChange, std::nullopt});
        }
        for (const auto& event : events) {
            for (auto& [id, subscription] : workspaceObservers_) {
                if (subscription.notification != event.notification) {
                    continue;
                }
                enqueue(subscription.channel, Delivery{id, true, {}, {}, nullptr, event});
                record(EventKind::workspaceNotificationPosted,
                       event.application ? event.application->pid : 0, 0,
                       std::string(workspaceNotificationName(event.notification)));
            }
        }
    }

    for (const auto& channel : woken) {
        channel->source.signal();
    }
}

void Desktop::drain(const std::shared_ptr<Channel>& channel) {
    // One delivery at a time, each outside the lock, so that a subscription ended between two
    // deliveries hears nothing more.
    for (;;) {
        Delivery delivery;
        AXObserver observer;
        std::shared_ptr<const AXObserverCallback> callback;
        std::shared_ptr<const WorkspaceHandler> handler;
        {
            std::lock_guard lock(mutex_);
            if (channel->queue.empty()) {
                return;
            }
            delivery = std::move(channel->queue.front());
            channel->queue.pop_front();
            if (delivery.workspace) {
                auto it = workspaceObservers_.find(delivery.target);
                if (it != workspaceObservers_.end() && it->second.channel == channel) {
                    handler = it->second.handler;
                }
            } else {
                auto it = observers_.find(delivery.target);
                if (it != observers_.end() && it->second.channel == channel) {
                    observer = it->second.handle.lock();
                    if (observer) {
                        callback = it->second.callback;
                    }
                }
            }
        }
        if (handler) {
            (*handler)(delivery.event);
        } else if (callback) {
            (*callback)(observer, delivery.element, delivery.notification, delivery.refcon);
        }
    }
}

std::optional<AXElement> Desktop::createWithRemoteToken(std::span<const std::uint8_t> token) {
    // The token: pid (4 bytes), 0 (4 bytes), 0x636F636F (4 bytes), element number (8 bytes),
    // all little-endian.
    std::lock_guard lock(mutex_);
    if (token.size() != 20 || readLittleEndian<std::uint32_t>(token.data() + 4) != 0 ||
        readLittleEndian<std::uint32_t>(token.data() + 8) != 0x636F636F) {
        record(EventKind::remoteTokenUsed, 0, 0, "malformed");
        return std::nullopt;
    }
    auto pid = readLittleEndian<std::int32_t>(token.data());
    auto number = readLittleEndian<std::uint64_t>(token.data() + 12);
    record(EventKind::remoteTokenUsed, pid, 0, std::to_string(number));
    if (liveProcess(pid) == nullptr) {
        return std::nullopt;
    }
    for (const auto& w : scene_.windows) {
        if (w.owner == pid && w.remoteNumber == number) {
            return AXElement{pid, w.object, w.generation};
        }
    }
    for (const auto& e : scene_.elements) {
        if (e.owner == pid && e.remoteNumber == number) {
            return AXElement{pid, e.object, e.generation};
        }
    }
    return std::nullopt;
}

std::optional<AXElement> Desktop::windowElement(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    if (const WindowSpec* w = findWindow(number)) {
        return AXElement{w->owner, w->object, w->generation};
    }
    return std::nullopt;
}

// ---- Window server

PropertyValue Desktop::listEntry(const WindowSpec& w) const {
    PropertyDictionary entry{
        {std::string(WindowKey::number), w.number},
        {std::string(WindowKey::ownerPID), w.owner},
        {std::string(WindowKey::layer), w.layer},
        {std::string(WindowKey::bounds), PropertyDictionary{{"X", w.frame.origin.x},
                                                            {"Y", w.frame.origin.y},
                                                            {"Width", w.frame.size.width},
                                                            {"Height", w.frame.size.height}}},
        {std::string(WindowKey::alpha), w.alpha},
        {std::string(WindowKey::isOnscreen), isOnScreen(w)},
    };
    if (const ProcessSpec* owner = liveProcess(w.owner); owner != nullptr && owner->name) {
        entry.emplace_back(std::string(WindowKey::ownerName), *owner->name);
    }
    entry.emplace_back(std::string(WindowKey::name), w.title);
    for (const auto& key : w.listEntryRemoved) {
        std::erase_if(entry, [&](const auto& e) { return e.first == key; });
    }
    for (const auto& [key, value] : w.listEntry) {
        auto it =
            std::find_if(entry.begin(), entry.end(), [&](const auto& e) { return e.first == key; });
        if (it != entry.end()) {
            it->second = value;
        } else {
            entry.emplace_back(key, value);
        }
    }
    return entry;
}

std::optional<PropertyValue> Desktop::windowList(std::uint32_t options, std::uint32_t relativeTo) {
    std::lock_guard lock(mutex_);
    record(EventKind::windowListRead, 0, relativeTo, "options " + std::to_string(options));
    if (!scene_.windowListAvailable) {
        return std::nullopt;
    }
    constexpr std::uint32_t relativeOptions = WindowListOption::onScreenAboveWindow |
                                              WindowListOption::onScreenBelowWindow |
                                              WindowListOption::includingWindow;
    std::vector<const WindowSpec*> chosen;
    bool full = (options & relativeOptions) == 0 || relativeTo == 0;
    if (full) {
        for (const auto& w : scene_.windows) {
            if ((options & WindowListOption::onScreenOnly) == 0 || isOnScreen(w)) {
                chosen.push_back(&w);
            }
        }
    } else {
        // The server finds the relative window by the number it lists, so a window whose entry
        // names another number stands in for that one.
        auto listedAs = [&](const WindowSpec& w) {
            for (const auto& [key, value] : w.listEntry) {
                if (key == WindowKey::number) {
                    return value.uint32() == relativeTo;
                }
            }
            return w.number == relativeTo;
        };
        auto at = std::find_if(scene_.windows.begin(), scene_.windows.end(), listedAs);
        for (auto it = scene_.windows.begin(); it != scene_.windows.end(); ++it) {
            bool take = false;
            if (at != scene_.windows.end()) {
                if (listedAs(*it)) {
                    take = (options & WindowListOption::includingWindow) != 0;
                } else if (it < at) {
                    take =
                        (options & WindowListOption::onScreenAboveWindow) != 0 && isOnScreen(*it);
                } else {
                    take =
                        (options & WindowListOption::onScreenBelowWindow) != 0 && isOnScreen(*it);
                }
            }
            if (take) {
                chosen.push_back(&*it);
            }
        }
    }
    PropertyArray list;
    for (const WindowSpec* w : chosen) {
        // Windows below layer 0 stand for the desktop's own elements.
        if ((options & WindowListOption::excludeDesktopElements) != 0 && w->layer < 0) {
            continue;
        }
        list.push_back(listEntry(*w));
    }
    if (full) {
        list.insert(list.end(), scene_.extraListEntries.begin(), scene_.extraListEntries.end());
    }
    return PropertyValue(std::move(list));
}

std::optional<PropertyValue> Desktop::spacesForWindows(std::int32_t connection, std::int32_t mask,
                                                       std::span<const std::uint32_t> windows) {
    std::lock_guard lock(mutex_);
    record(EventKind::windowSpacesRead, 0, windows.empty() ? 0 : windows.front(),
           std::to_string(windows.size()) + " windows");
    if (connection != connectionID) {
        return std::nullopt;
    }
    std::set<std::uint64_t> wanted;
    if ((mask & 7) != 0) {
        for (auto number : windows) {
            if (const WindowSpec* w = findWindow(number)) {
                wanted.insert(w->spaces.begin(), w->spaces.end());
            }
        }
    }
    PropertyArray result;
    for (const auto& d : scene_.displays) {
        for (auto space : d.spaces) {
            if (wanted.contains(space)) {
                result.emplace_back(space);
            }
        }
    }
    return PropertyValue(std::move(result));
}

std::optional<PropertyValue> Desktop::managedDisplaySpaces(std::int32_t connection) {
    std::lock_guard lock(mutex_);
    record(EventKind::displaySpacesRead, 0, 0, "");
    if (connection != connectionID) {
        return std::nullopt;
    }
    PropertyArray displays;
    for (const auto& d : scene_.displays) {
        PropertyArray spaces;
        for (auto space : d.spaces) {
            spaces.push_back(spaceDictionary(space));
        }
        displays.emplace_back(PropertyDictionary{
            {"Display Identifier", "display-" + std::to_string(d.id)},
            {"Current Space", spaceDictionary(d.currentSpace)},
            {"Spaces", std::move(spaces)},
        });
    }
    return PropertyValue(std::move(displays));
}

std::optional<std::vector<WindowQueryRow>>
Desktop::windowQuery(std::int32_t connection, std::span<const std::uint32_t> windows,
                     std::int32_t count) {
    std::lock_guard lock(mutex_);
    record(EventKind::windowQueryRun, 0, windows.empty() ? 0 : windows.front(),
           std::to_string(count) + " windows");
    if (!scene_.windowQueryAvailable || connection != connectionID || count < 0 ||
        static_cast<std::size_t>(count) > windows.size()) {
        return std::nullopt;
    }
    std::vector<WindowQueryRow> rows;
    for (auto number : windows.first(static_cast<std::size_t>(count))) {
        if (const WindowSpec* w = findWindow(number)) {
            rows.push_back({w->number, w->parent, w->owner});
        }
    }
    return rows;
}

OSStatus Desktop::processForPID(std::int32_t pid, ProcessSerialNumber& process) const {
    constexpr OSStatus processNotFound = -600;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        if (scene_.processes[i].pid == pid && !scene_.processes[i].terminated) {
            process = ProcessSerialNumber{0, runtime_[i].serial};
            return 0;
        }
    }
    process = {};
    return processNotFound;
}

Desktop::FrontProcessAnswer Desktop::setFrontProcess(const ProcessSerialNumber& process,
                                                     std::uint32_t window, std::uint32_t options) {
    constexpr CGError illegalArgument = 1001;
    std::int32_t pid = 0;
    std::optional<SpaceSwitch> spaceSwitch;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
            if (!scene_.processes[i].terminated && process.high == 0 &&
                runtime_[i].serial == process.low) {
                pid = scene_.processes[i].pid;
            }
        }
        const WindowSpec* target = window != 0 ? findWindow(window) : nullptr;
        bool known = pid != 0 && (window == 0 || (target != nullptr && target->owner == pid));
        record(EventKind::frontProcessRequested, pid, window,
               known ? "options " + std::to_string(options) : std::string("refused"));
        if (!known) {
            return {illegalArgument, std::nullopt};
        }
        // A window on no shown Space takes its first Space that a display has onto that
        // display.
        if (target != nullptr && !onVisibleSpace(*target)) {
            for (auto space : target->spaces) {
                for (const auto& d : scene_.displays) {
                    if (!spaceSwitch &&
                        std::find(d.spaces.begin(), d.spaces.end(), space) != d.spaces.end()) {
                        spaceSwitch = SpaceSwitch{d.id, space, scene_.spaceSwitchDelay};
                    }
                }
            }
        }
    }
    auto event = changeEvent(EventKind::frontmostChanged, pid, window, "front process request");
    bool done = change(std::move(event), [&](Scene& s, Event&) {
        auto app = findRunning(s, pid);
        auto raised = window != 0 ? findWindowIn(s, window) : s.windows.end();
        if (app == s.processes.end() || (window != 0 && raised == s.windows.end())) {
            return false;
        }
        s.frontmost = pid;
        app->hidden = false;
        if (window != 0) {
            std::stable_partition(s.windows.begin(), s.windows.end(), [&](const auto& w) {
                return w.number == window || w.parent == window;
            });
        }
        return true;
    });
    // The process may have quit between the two steps.
    if (!done) {
        return {illegalArgument, std::nullopt};
    }
    return {0, spaceSwitch};
}

CGError Desktop::spaceSetFrontProcess(std::int32_t connection, std::uint64_t space,
                                      const ProcessSerialNumber& process) {
    constexpr CGError illegalArgument = 1001;
    std::lock_guard lock(mutex_);
    std::int32_t pid = 0;
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        if (!scene_.processes[i].terminated && process.high == 0 &&
            runtime_[i].serial == process.low) {
            pid = scene_.processes[i].pid;
        }
    }
    record(EventKind::spaceFrontProcessSet, pid, 0, "space " + std::to_string(space));
    bool known = std::any_of(scene_.displays.begin(), scene_.displays.end(), [&](const auto& d) {
        return std::find(d.spaces.begin(), d.spaces.end(), space) != d.spaces.end();
    });
    if (connection != connectionID || pid == 0 || !known) {
        return illegalArgument;
    }
    scene_.spaceFrontProcesses[space] = pid;
    return 0;
}

bool Desktop::symbolAvailable(std::string_view symbol) const {
    std::lock_guard lock(mutex_);
    return std::find(scene_.missingSymbols.begin(), scene_.missingSymbols.end(), symbol) ==
           scene_.missingSymbols.end();
}

// ---- Workspace and screens

RunningApplication Desktop::describe(std::size_t index) const {
    const auto& p = scene_.processes[index];
    RunningApplication app;
    app.pid = p.pid;
    app.launchDate = p.launchDate;
    app.name = p.name;
    app.bundleIdentifier = p.bundleIdentifier;
    app.icon = runtime_[index].icon;
    app.activationPolicy = p.activationPolicy;
    app.hidden = p.hidden;
    app.terminated = p.terminated;
    app.active = !p.terminated && scene_.frontmost == p.pid;
    if (p.newIconEachRead && app.icon) {
        app.icon = std::make_shared<const Image>(*app.icon);
    }
    return app;
}

std::vector<RunningApplication> Desktop::runningApplications() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> result;
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        if (!scene_.processes[i].terminated) {
            result.push_back(describe(i));
        }
    }
    return result;
}

std::optional<RunningApplication> Desktop::runningApplication(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = scene_.processes.size(); i-- > 0;) {
        if (scene_.processes[i].pid == pid) {
            return describe(i);
        }
    }
    return std::nullopt;
}

std::optional<RunningApplication> Desktop::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; scene_.frontmost && i < scene_.processes.size(); ++i) {
        if (scene_.processes[i].pid == *scene_.frontmost && !scene_.processes[i].terminated) {
            return describe(i);
        }
    }
    return std::nullopt;
}

std::int32_t Desktop::ownPid() const {
    std::lock_guard lock(mutex_);
    return scene_.ownPid != 0 ? scene_.ownPid : static_cast<std::int32_t>(::getpid());
}

WorkspaceObserverToken Desktop::addWorkspaceObserver(Executor& mainLoop,
                                                     WorkspaceNotification notification,
                                                     WorkspaceHandler handler) {
    if (!handler) {
        return {};
    }
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextWorkspaceObserver_++;
    workspaceObservers_.emplace(
        id, WorkspaceSubscription{notification,
                                  std::make_shared<const WorkspaceHandler>(std::move(handler)),
                                  joinChannel(mainLoop)});
    return WorkspaceObserverToken{id};
}

void Desktop::removeWorkspaceObserver(WorkspaceObserverToken token) {
    std::vector<std::shared_ptr<Channel>> dropped;
    std::shared_ptr<const WorkspaceHandler> handler;
    std::lock_guard lock(mutex_);
    auto it = workspaceObservers_.find(token.id);
    if (it == workspaceObservers_.end()) {
        return;
    }
    handler = std::move(it->second.handler);
    leaveChannel(it->second.channel, token.id, true, dropped);
    workspaceObservers_.erase(it);
}

std::vector<Screen> Desktop::screens() const {
    std::lock_guard lock(mutex_);
    std::vector<Screen> result;
    if (scene_.displays.empty()) {
        return result;
    }
    // The interface framework's screen coordinates put the origin at the bottom left of the
    // first display and let y grow upwards.
    double top = scene_.displays.front().frame.maxY();
    auto flip = [top](const Rect& r) {
        Rect s = r.standardized();
        return Rect(s.origin.x, top - (s.origin.y + s.size.height), s.size.width, s.size.height);
    };
    for (const auto& d : scene_.displays) {
        result.push_back(
            Screen{flip(d.frame), flip(d.visibleFrame), d.screenNumber, d.backingScale});
    }
    return result;
}

FontMetrics Desktop::fonts() const {
    std::lock_guard lock(mutex_);
    return scene_.fonts;
}

} // namespace platform::sim
