/*
 * Models a desktop as a Scene guarded by mutex_. Every mutation goes through change(): the edit
 * works on a copy, the copy is validated and swapped in, and then the per-process runtime records
 * and the lookup maps are rebuilt. After that an event is logged and the observers are posted.
 * Listeners get their events only after the lock is released. Lookups read the rebuilt maps, which
 * hold positions into the scene's vectors, so those positions stay valid only until the next
 * change. Timeouts are kept per AXElement and are dropped when the element they name goes.
 */
#include "platform/sim/Desktop.h"

#include "platform/Log.h"
#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace platform::sim {

namespace {

using SwitcherCore::Size;

// Indexed by the EventKind value, so the names follow the enum's order. The range tests in
// isInterfaceEvent and isChange rely on that order too: scene changes run up to displaysChanged,
// and interface events run from panelOrderedFront to applicationChanged.
constexpr std::string_view kindNames[eventKindCount] = {
    "process-launched",
    "process-terminated",
    "process-changed",
    "window-added",
    "window-removed",
    "window-changed",
    "element-replaced",
    "element-added",
    "element-removed",
    "current-space-changed",
    "symbol-changed",
    "window-server-changed",
    "frontmost-changed",
    "display-options-changed",
    "screen-capture-changed",
    "accessibility-trust-changed",
    "power-changed",
    "displays-changed",
    "attribute-read",
    "window-number-read",
    "remote-token-used",
    "window-list-read",
    "window-query-run",
    "window-spaces-read",
    "display-spaces-read",
    "front-process-requested",
    "space-front-process-set",
    "settable-read",
    "observer-created",
    "notification-added",
    "notification-removed",
    "shareable-content-requested",
    "capture-requested",
    "attribute-set",
    "action-performed",
    "activation-requested",
    "event-record-posted",
    "termination-requested",
    "open-requested",
    "accessibility-prompt-shown",
    "screen-capture-access-requested",
    "url-opened",
    "login-items-settings-opened",
    "notification-posted",
    "workspace-notification-posted",
    "panel-ordered-front",
    "panel-ordered-out",
    "interface-notification-posted",
    "window-ordered-front",
    "window-ordered-out",
    "window-content-changed",
    "menu-opened",
    "menu-closed",
    "menu-item-changed",
    "application-changed",
    "event-tap-created",
    "input-event-delivered",
    "hot-key-registered",
    "hot-key-unregistered",
    "hot-key-event-handled",
    "system-hot-key-used",
    "memory-pressure-posted",
};

} // namespace

// A value beyond the table gives "unknown" instead of reading past the array.
std::string_view eventKindName(EventKind kind) {
    auto index = static_cast<std::size_t>(kind);
    return index < eventKindCount ? kindNames[index] : std::string_view("unknown");
}

// Interface events form one contiguous run of the enum, so two bounds decide membership.
bool isInterfaceEvent(EventKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index >= static_cast<std::size_t>(EventKind::panelOrderedFront) &&
           index <= static_cast<std::size_t>(EventKind::applicationChanged);
}

// Scene changes are every kind from the first one up to displaysChanged. With interface events,
// these are the only kinds that record() queues for listeners.
bool isChange(EventKind kind) {
    return static_cast<std::size_t>(kind) <= static_cast<std::size_t>(EventKind::displaysChanged);
}

// ---- Construction and state

Desktop::Desktop(Scene scene) : scene_(std::move(scene)) {
    // The constructor treats a bad scene as fatal; make() is the path that reports the problem and
    // returns null instead.
    if (auto problem = validateScene(scene_)) {
        fatal("Simulated desktop: invalid scene: " + *problem);
    }
    // Fixed for the model's life and kept in the scene, so that whoever reads the scene back (the
    // preview worker, the program after an update's relaunch) models the same own process.
    scene_.ownPid = modelledOwnPid(scene_, static_cast<std::int32_t>(::getpid()));
    // syncRuntime must come first, because reindex reads each process's serial from runtime_.
    syncRuntime();
    reindex();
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

// Returns a copy taken under the lock, so the caller gets a consistent snapshot.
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
        // A serial of 0 marks a record that has not been assigned yet. Records are never removed,
        // so each process gets its own serial from nextSerial_, and a serial is not reused when a
        // pid is.
        if (r.serial == 0) {
            r.serial = nextSerial_++;
        }
        // A new Image is made only when the icon name changes, so an unchanged icon keeps the same
        // shared object across changes. Every icon is 128 by 128.
        if (!p.icon) {
            r.icon.reset();
        } else if (!r.icon || r.icon->name != *p.icon) {
            r.icon = std::make_shared<const Image>(Image{*p.icon, Size{128, 128}});
        }
    }
}

// Rebuilds every lookup map from scratch after each change, because inserts and erases shift
// positions in the scene's vectors.
void Desktop::reindex() {
    running_.clear();
    serials_.clear();
    windowNumbers_.clear();
    windowsOf_.clear();
    objects_.clear();
    remoteObjects_.clear();
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        // Terminated processes are left out, so lookups by pid or by serial find only running
        // processes. Windows and elements are indexed whatever their owner's state.
        if (!scene_.processes[i].terminated) {
            running_.emplace(scene_.processes[i].pid, i);
            serials_.emplace(runtime_[i].serial, i);
        }
    }
    windowNumbers_.reserve(scene_.windows.size());
    objects_.reserve(scene_.windows.size() + scene_.elements.size());
    for (std::size_t i = 0; i < scene_.windows.size(); ++i) {
        const WindowSpec& w = scene_.windows[i];
        // emplace keeps the first entry for a key, so for a duplicated number or object the
        // earliest in scene order wins.
        windowNumbers_.emplace(w.number, i);
        windowsOf_[w.owner].push_back(i);
        objects_.emplace(ObjectKey{w.owner, w.object}, ObjectPlace{true, i});
        if (w.remoteNumber) {
            remoteObjects_.emplace(ObjectKey{w.owner, *w.remoteNumber}, ObjectPlace{true, i});
        }
    }
    for (std::size_t i = 0; i < scene_.elements.size(); ++i) {
        const ElementSpec& e = scene_.elements[i];
        objects_.emplace(ObjectKey{e.owner, e.object}, ObjectPlace{false, i});
        if (e.remoteNumber) {
            remoteObjects_.emplace(ObjectKey{e.owner, *e.remoteNumber}, ObjectPlace{false, i});
        }
    }
}

void Desktop::record(EventKind kind, std::int32_t pid, std::uint32_t window, std::string detail,
                     double timeout) {
    // sequence_ is pre-incremented, so the first event gets 1. The sequence that changeEvent put
    // in the event is never used here.
    Event event{++sequence_, kind, pid, window, std::move(detail), timeout};
    ++counts_[static_cast<std::size_t>(kind)];
    if (kind == EventKind::frontmostChanged) {
        applicationActive_ = false; // another application comes to the front
    }
    // Events are queued only while a listener exists. Anything recorded with no listeners is never
    // delivered, even to a listener added later.
    if ((isChange(kind) || isInterfaceEvent(kind)) && !listeners_.empty()) {
        pending_.push_back(event);
    }
    log_.push_back(std::move(event));
    // The log keeps at most logLimit events and drops the oldest. counts_ keeps counting
    // regardless, until clearEvents.
    if (log_.size() > logLimit) {
        log_.pop_front();
    }
}

bool Desktop::change(Event event, const std::function<bool(Scene&, Event&)>& edit) {
    std::vector<std::shared_ptr<Channel>> woken;
    {
        std::lock_guard lock(mutex_);
        // The edit works on a copy kept between changes, whose strings and vectors keep their
        // storage: copying into it allocates little. After the swap it holds the scene before.
        previous_ = scene_;
        // The edit rejects by returning false, and validation rejects on any problem it finds. In
        // both cases scene_ is untouched and no event is recorded; previous_ is simply overwritten
        // by the next change's copy.
        if (!edit(previous_, event) || validateScene(previous_)) {
            return false;
        }
        std::swap(scene_, previous_);
        syncRuntime();
        reindex();
        // The event is recorded as the edit left it, for example with the owner's pid that
        // removeWindow fills in.
        record(event.kind, event.pid, event.window, std::move(event.detail));
        if (!observers_.empty() || !workspaceObservers_.empty()) {
            // post gets the scene as it was before the change and gathers the channels to signal
            // into woken.
            post(previous_, woken);
        }
    }
    // The executors are woken once the lock is free, so that their drains do not wait for it.
    for (const auto& channel : woken) {
        channel->source.signal();
    }
    // Delivery runs with mutex_ released, so listeners can read or change the Desktop from inside
    // the call.
    deliver();
    return true;
}

void Desktop::deliver() {
    // A listener that changes the model runs inside a delivery: the loop below picks its event
    // up once the current ones are done.
    if (deliverer_.load() == std::this_thread::get_id()) {
        return;
    }
    // deliveryMutex_ lets one thread deliver at a time. A second thread waits here and then
    // delivers whatever is still pending.
    std::lock_guard delivery(deliveryMutex_);
    deliverer_.store(std::this_thread::get_id());
    for (;;) {
        std::vector<Event> batch;
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard lock(mutex_);
            // Swapping takes the whole batch and leaves pending_ empty. Listeners are copied as
            // shared pointers, so one removed during this batch still receives the batch's
            // remaining events.
            batch.swap(pending_);
            for (const auto& [id, listener] : listeners_) {
                listeners.push_back(listener);
            }
        }
        // The loop ends only when a pass finds nothing pending, which includes events raised by
        // listeners during the previous pass.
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

// Every caller holds mutex_ when calling this.
void Desktop::forgetTimeouts(const std::function<bool(const AXElement&)>& dead) {
    std::erase_if(timeouts_, [&](const auto& entry) { return dead(entry.first); });
}

// ---- Changes

namespace {

// Closes a window: it goes with the windows and the objects attached to it.
void closeIn(Scene& s, std::uint32_t number) {
    // Removes the window, every window whose parent is that number, and the elements attached to
    // that number.
    std::erase_if(s.windows,
                  [&](const WindowSpec& w) { return w.number == number || w.parent == number; });
    std::erase_if(s.elements, [&](const ElementSpec& e) { return e.parentWindow == number; });
}

// Attaches a sheet to a window that shows none; false when it shows one already.
bool showSheetIn(Scene& s, std::uint32_t number) {
    auto host = findWindowIn(s, number);
    if (host == s.windows.end() ||
        std::any_of(s.windows.begin(), s.windows.end(), [&](const WindowSpec& w) {
            return w.parent == number && w.role == "AXSheet";
        })) {
        return false;
    }
    WindowSpec sheet;
    // The sheet takes a number one above the highest window number and an object one above the
    // highest object among all windows and elements, never below firstInterfaceObject. For
    // example, windows numbered 3 and 7 give the sheet number 8.
    std::uint64_t lastObject = firstInterfaceObject - 1;
    for (const auto& w : s.windows) {
        sheet.number = std::max(sheet.number, w.number);
        lastObject = std::max(lastObject, w.object);
    }
    for (const auto& e : s.elements) {
        lastObject = std::max(lastObject, e.object);
    }
    sheet.number += 1;
    sheet.object = lastObject + 1;
    sheet.owner = host->owner;
    sheet.title = "Save changes?";
    sheet.role = "AXSheet";
    sheet.subrole.clear();
    sheet.parent = number;
    sheet.layer = host->layer;
    sheet.spaces = host->spaces;
    sheet.closeButton.present = false;
    // The width is capped at 500 and the sheet is centred. A host 800 wide at x 100 gives a sheet
    // 500 wide at x 250, placed 28 below the host's top edge.
    const double width = std::min(500.0, host->frame.width());
    sheet.frame = SwitcherCore::Rect(host->frame.minX() + (host->frame.width() - width) / 2,
                                     host->frame.minY() + 28, width, 240);
    // Inserting at the host's position places the sheet directly ahead of its host in the window
    // order.
    s.windows.insert(host, std::move(sheet));
    return true;
}

Event changeEvent(EventKind kind, std::int32_t pid = 0, std::uint32_t window = 0,
                  std::string detail = {}) {
    // The sequence is left at 0; record() assigns the real one.
    return Event{0, kind, pid, window, std::move(detail)};
}

} // namespace

bool Desktop::launch(ProcessSpec process) {
    auto event = changeEvent(EventKind::processLaunched, process.pid, 0, process.name.value_or(""));
    return change(std::move(event), [&](Scene& s, Event&) {
        // A process that arrives already terminated is refused, so no launch event is recorded.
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
        // The process stays in the scene, flagged as terminated, so its position and its runtime
        // record keep their places.
        it->terminated = true;
        if (s.frontmost == pid) {
            s.frontmost.reset();
        }
        // The process stops being the remembered front process of any Space.
        std::erase_if(s.spaceFrontProcesses,
                      [&](const auto& entry) { return entry.second == pid; });
        std::erase_if(s.windows, [&](const auto& w) { return w.owner == pid; });
        std::erase_if(s.elements, [&](const auto& e) { return e.owner == pid; });
        // What another process attached to a removed window stays, detached.
        for (auto& w : s.windows) {
            if (w.parent != 0 && findWindowIn(s, w.parent) == s.windows.end()) {
                w.parent = 0;
            }
        }
        for (auto& e : s.elements) {
            if (e.parentWindow != 0 && findWindowIn(s, e.parentWindow) == s.windows.end()) {
                e.parentWindow = 0;
            }
        }
        return true;
    });
    // Only timeouts on the process's objects numbered from firstInterfaceObject up are dropped;
    // lower-numbered ones stay.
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
        // The edit may touch any field, but the result is refused if it changes the pid.
        edit(*it);
        // Terminating goes through terminate(), which also removes the windows.
        return it->pid == pid && !it->terminated;
    });
}

bool Desktop::addWindow(WindowSpec window) {
    auto event = changeEvent(EventKind::windowAdded, window.owner, window.number, window.title);
    return change(std::move(event), [&](Scene& s, Event&) {
        // A new window goes in at position 0, ahead of every other window in the order.
        s.windows.insert(s.windows.begin(), std::move(window));
        return true;
    });
}

bool Desktop::removeWindow(std::uint32_t number) {
    AXElement old;
    // The event's pid starts at 0 and the edit sets it to the owner, because the owner is unknown
    // until the window is found.
    bool done = change(changeEvent(EventKind::windowRemoved, 0, number), [&](Scene& s, Event& e) {
        auto it = findWindowIn(s, number);
        if (it == s.windows.end()) {
            return false;
        }
        e.pid = it->owner;
        // The old identity is captured here because the window no longer exists when the timeouts
        // are dropped after change() returns.
        old = AXElement{it->owner, it->object, it->generation};
        s.windows.erase(it);
        // Unlike closeIn, child windows and elements are detached and kept rather than removed.
        for (auto& w : s.windows) {
            if (w.parent == number) {
                w.parent = 0;
            }
        }
        for (auto& e : s.elements) {
            if (e.parentWindow == number) {
                e.parentWindow = 0;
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
        // The edit is refused if it alters any identity field: number, owner, object or
        // generation.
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
        // Raising the generation makes references holding the old one stop resolving, since
        // resolve compares generations. Only timeouts on exactly the old element are dropped.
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
        // Returns false when nothing matched, so a missing element records no event.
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
        // For example, if pid 42 is frontmost on Space 1 and the display switches to Space 2, then
        // Space 1 remembers 42. If Space 2 remembered pid 7, pid 7 becomes frontmost; otherwise 42
        // stays frontmost.
        for (auto& d : s.displays) {
            if (d.id != display) {
                continue;
            }
            // Switching to the Space already shown changes nothing but is still recorded as an
            // event.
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
        // A display id that no display has rejects the change.
        return false;
    });
}

bool Desktop::setFrontmost(std::optional<std::int32_t> pid) {
    auto event = changeEvent(EventKind::frontmostChanged, pid.value_or(0), 0,
                             pid ? "" : "no frontmost application");
    return change(std::move(event), [&](Scene& s, Event&) {
        // nullopt leaves no frontmost application; the event then carries pid 0 and a detail
        // saying so.
        s.frontmost = pid;
        return true;
    });
}

bool Desktop::setReduceTransparency(bool reduce) {
    return change(changeEvent(EventKind::displayOptionsChanged, 0, 0,
                              reduce ? "reduce transparency on" : "reduce transparency off"),
                  [&](Scene& s, Event&) {
                      s.reduceTransparency = reduce;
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
                      // Moves the window to position 0, the front of the whole order.
                      bringForward(s, 0, number);
                      return true;
                  });
}

bool Desktop::carryOut(const Request& request) {
    using Kind = Request::Kind;
    std::int32_t pid = 0;
    {
        std::lock_guard lock(mutex_);
        // A request names its process only by serial, looked up with a zero high part. A process
        // that has quit is no longer in serials_, so its requests are refused.
        auto index = runningIndex(ProcessSerialNumber{0, request.serial});
        if (!index) {
            return false;
        }
        pid = scene_.processes[*index].pid;
    }
    // Quitting goes through terminate, so the process's windows, elements and timeouts go exactly
    // as they do there.
    if (request.kind == Kind::quit) {
        return terminate(pid);
    }
    // Indexed by the request kind's value; quit never reaches this table because it returned
    // above.
    static constexpr std::string_view what[] = {"minimized", "deminimized", "focused",    "raised",
                                                "activated", "closed",      "sheet shown"};
    // Activation is logged as frontmostChanged, which also makes record() clear
    // applicationActive_. A close is logged as windowRemoved, and every other request as
    // windowChanged.
    const auto kind = request.kind == Kind::activate ? EventKind::frontmostChanged
                      : request.kind == Kind::close  ? EventKind::windowRemoved
                                                     : EventKind::windowChanged;
    auto event = changeEvent(kind, pid, request.window,
                             std::string(what[static_cast<std::size_t>(request.kind)]));
    const bool done = change(std::move(event), [&](Scene& s, Event&) {
        // The process may have quit, and its pid gone to another, since the request.
        auto app = findRunning(s, pid);
        if (app == s.processes.end()) {
            return false;
        }
        if (request.kind == Kind::activate) {
            s.frontmost = pid;
            app->hidden = false;
            // Activation also moves the application's focused window to the very front, when it
            // has a window that can take focus.
            if (const WindowSpec* focused = focusedIn(s, pid, false)) {
                bringForward(s, 0, focused->number);
            }
            return true;
        }
        auto window = findWindowIn(s, request.window);
        // The window must belong to the requesting process; a window number that now belongs to
        // another owner is refused.
        if (window == s.windows.end() || window->owner != pid) {
            return false;
        }
        switch (request.kind) {
        case Kind::minimize:
        case Kind::deminimize:
            window->minimized = request.kind == Kind::minimize;
            break;
        case Kind::focus: {
            // In front of its application's other windows, where its application's first
            // window stood.
            auto first = std::find_if(s.windows.begin(), s.windows.end(),
                                      [&](const WindowSpec& w) { return w.owner == pid; });
            // For example, if the process's first window is at position 3, the window moves to
            // position 3. That puts it ahead of its siblings but behind any other application's
            // windows that were in front.
            bringForward(s, static_cast<std::size_t>(first - s.windows.begin()), request.window);
            break;
        }
        case Kind::raise:
            bringForward(s, 0, request.window);
            break;
        case Kind::close:
            closeIn(s, request.window);
            break;
        case Kind::showSheet:
            // Fails when the window already shows a sheet, in which case the scene stays
            // unchanged.
            return showSheetIn(s, request.window);
        case Kind::activate:
        case Kind::quit:
            break;
        }
        return true;
    });
    if (done && request.kind == Kind::close) {
        std::lock_guard lock(mutex_);
        // objects_ has already been rebuilt, so this drops timeouts on interface objects whose
        // base object is gone. Masking closeButtonBit also catches the close buttons of closed
        // windows.
        forgetTimeouts([&](const AXElement& e) {
            return e.pid == pid && e.object >= firstInterfaceObject &&
                   !objects_.contains(ObjectKey{pid, e.object & ~closeButtonBit});
        });
    }
    return done;
}

void Desktop::answerRequest(std::size_t index, Request request, RequestAnswer& answer) {
    const ProcessSpec& process = scene_.processes[index];
    ProcessRuntime& runtime = runtime_[index];
    // Stamping the serial lets carryOut find this exact process later, even if its pid is reused.
    request.serial = runtime.serial;
    // The first ignoredRequests requests are counted and dropped, leaving answer.request empty.
    // With a value of 2, requests 0 and 1 are ignored and the third is answered.
    if (runtime.requests++ < process.ignoredRequests) {
        return;
    }
    answer.request = request;
    answer.delay = process.requestDelay;
}

void Desktop::setSymbolAvailable(std::string_view symbol, bool available) {
    auto event = changeEvent(EventKind::symbolChanged, 0, 0,
                             std::string(symbol) + (available ? " present" : " missing"));
    change(std::move(event), [&](Scene& s, Event&) {
        // Erasing first keeps the symbol listed at most once, however often it is marked missing.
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
    // A copy taken under the lock, so the log can keep changing while the caller reads it.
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
    // Counts survive the log's trimming, so they can exceed the number of logged events of that
    // kind.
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
    // Ids only increase, so an id removed once never names a later listener.
    listeners_.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void Desktop::removeListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // An unknown id is ignored.
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == id; });
}

// ---- Lookups under the lock

std::optional<std::size_t> Desktop::runningIndex(std::int32_t pid) const {
    // Callers hold mutex_; the result indexes scene_.processes until the next change.
    auto found = running_.find(pid);
    return found != running_.end() ? std::optional(found->second) : std::nullopt;
}

std::optional<std::size_t> Desktop::runningIndex(const ProcessSerialNumber& process) const {
    // A nonzero high part never matches, since serials are kept in the low part alone.
    auto found = process.high == 0 ? serials_.find(process.low) : serials_.end();
    return found != serials_.end() ? std::optional(found->second) : std::nullopt;
}

const ProcessSpec* Desktop::liveProcess(std::int32_t pid) const {
    auto index = runningIndex(pid);
    return index ? &scene_.processes[*index] : nullptr;
}

const WindowSpec* Desktop::findWindow(std::uint32_t number) const {
    auto found = windowNumbers_.find(number);
    return found != windowNumbers_.end() ? &scene_.windows[found->second] : nullptr;
}

Desktop::Target Desktop::resolve(const AXElement& element) const {
    Target target;
    // The system-wide object matches only with pid 0 and generation 0.
    if (element.pid == 0 && element.object == systemWideObject && element.generation == 0) {
        target.kind = Target::Kind::systemWide;
        return target;
    }
    target.process = liveProcess(element.pid);
    // A process that is not running gives a target with no kind and a null process.
    if (target.process == nullptr) {
        return target;
    }
    if (element.object == applicationObject && element.generation == 0) {
        target.kind = Target::Kind::application;
        return target;
    }
    // A close button's object is its window's object with closeButtonBit set.
    if ((element.object & closeButtonBit) != 0) {
        // A window's close button lives and is replaced with its window.
        auto window = objects_.find(ObjectKey{element.pid, element.object & ~closeButtonBit});
        if (window != objects_.end() && window->second.window) {
            const WindowSpec& w = scene_.windows[window->second.index];
            // A stale generation, or a window without a close button, leaves the target without a
            // kind.
            if (w.generation == element.generation && w.closeButton.present) {
                target.kind = Target::Kind::closeButton;
                target.window = &w;
            }
        }
        return target;
    }
    auto found = objects_.find(ObjectKey{element.pid, element.object});
    if (found == objects_.end()) {
        return target;
    }
    if (found->second.window) {
        const WindowSpec& w = scene_.windows[found->second.index];
        // On a generation mismatch the object exists but has been replaced, so the target keeps
        // its process and has no kind.
        if (w.generation == element.generation) {
            target.kind = Target::Kind::window;
            target.window = &w;
        }
    } else {
        const ElementSpec& e = scene_.elements[found->second.index];
        if (e.generation == element.generation) {
            target.kind = Target::Kind::element;
            target.element = &e;
        }
    }
    return target;
}

// Builds the element with the object's current generation, so a stale reference can be brought up
// to date.
AXElement Desktop::currentElement(ObjectPlace place) const {
    if (place.window) {
        return elementOf(scene_.windows[place.index]);
    }
    const ElementSpec& e = scene_.elements[place.index];
    return AXElement{e.owner, e.object, e.generation};
}

std::optional<AXElement> Desktop::objectElement(const ObjectReference& reference) const {
    auto found = objects_.find(ObjectKey{reference.pid, reference.object});
    // Ignores generation and returns whatever currently holds that pid and object.
    return found != objects_.end() ? std::optional(currentElement(found->second)) : std::nullopt;
}

bool Desktop::onVisibleSpace(const WindowSpec& window) const {
    return onVisibleSpaceIn(scene_, window);
}

bool Desktop::isListed(const WindowSpec& window) const {
    return isListedIn(scene_, window);
}

bool Desktop::isOnScreen(const WindowSpec& window) const {
    // An explicit onScreen in the spec overrides the derived value.
    if (window.onScreen) {
        return *window.onScreen;
    }
    const ProcessSpec* owner = liveProcess(window.owner);
    return !window.minimized && owner != nullptr && !owner->hidden && onVisibleSpace(window);
}

// The span points into windowsOf_ and is valid only until the next reindex; its windows follow the
// scene's front-to-back order.
std::span<const std::size_t> Desktop::windowsOf(std::int32_t pid) const {
    auto found = windowsOf_.find(pid);
    return found != windowsOf_.end() ? std::span<const std::size_t>(found->second)
                                     : std::span<const std::size_t>();
}

std::vector<AXElement> Desktop::listedWindows(std::int32_t pid) const {
    std::vector<AXElement> result;
    for (auto index : windowsOf(pid)) {
        const WindowSpec& w = scene_.windows[index];
        if (isListed(w)) {
            result.push_back(AXElement{w.owner, w.object, w.generation});
        }
    }
    return result;
}

const WindowSpec* Desktop::focusedWindow(std::int32_t pid, bool main) const {
    for (auto index : windowsOf(pid)) {
        // Returns the first window in scene order that can take focus.
        if (canHaveFocus(scene_, scene_.windows[index], main)) {
            return &scene_.windows[index];
        }
    }
    return nullptr;
}

double Desktop::timeoutLocked(const AXElement& element) const {
    auto it = timeouts_.find(element);
    // An element without its own timeout uses globalTimeout_. Callers hold mutex_.
    return it != timeouts_.end() ? it->second : globalTimeout_;
}

bool Desktop::symbolAvailable(std::string_view symbol) const {
    // Unlike the lookups above, this one takes the lock itself.
    std::lock_guard lock(mutex_);
    return std::find(scene_.missingSymbols.begin(), scene_.missingSymbols.end(), symbol) ==
           scene_.missingSymbols.end();
}

} // namespace platform::sim
