/*
 * Models Accessibility observers and workspace notifications on the simulated desktop.
 * createObserver hands out an ObserverHandle whose id keys a record in observers_. addNotification
 * and removeNotification keep that record's subscriptions, and addObserverToRunLoop attaches the
 * record to a Channel, of which there is one per executor, shared by its users. When the scene
 * changes, post compares the previous scene with scene_ and queues deliveries on the channels.
 * Each channel's source later runs drain, which calls the handlers outside mutex_. An observer
 * hears nothing until it has both a subscription and a run loop.
 */
#include "platform/sim/Desktop.h"

#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

namespace platform::sim {

namespace {

// The application element hears these notifications as well as the application-level ones below.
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

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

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
    // Windows are matched by number across the two scenes; processes, further down, are matched by
    // index, and only over the indices both scenes have.
    std::vector<Posted> posted;
    std::unordered_map<std::uint32_t, const WindowSpec*> old;
    for (const auto& w : before.windows) {
        old.emplace(w.number, &w);
    }
    // Window notifications are posted on and about the window itself, while creation is posted on
    // the application and is about the new window.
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
        // A changed generation under the same number is a new window, so it gets no title, move or
        // size notifications. Example: window 7 going from generation 1 to 2 posts destroyed on
        // the generation-1 element, puts that element in gone, then posts created.
        if (b.generation != w.generation) {
            window(b, AXNotification::uiElementDestroyed);
            gone.push_back(elementOf(b));
            created(w);
            continue;
        }
        // When several things change in one step, they post in this order: title, miniaturize or
        // deminiaturize, move, resize.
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
    // A window missing from the new scene always ends its subscriptions through gone, but its
    // destruction is posted only while its owner still runs.
    for (const auto& b : before.windows) {
        if (!present.contains(b.number)) {
            gone.push_back(elementOf(b));
            // A process that quit posts nothing more.
            if (runningIn(after, b.owner) != nullptr) {
                window(b, AXNotification::uiElementDestroyed);
            }
        }
    }
    // Elements are matched by owner and object alone, so a change of generation alone does not put
    // an element in gone.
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
        // A process terminated in either scene posts nothing here.
        if (p.terminated || b.terminated) {
            continue;
        }
        auto app = applicationElementOf(p.pid);
        for (bool main : {false, true}) {
            // The focused window (main false) and the main window are compared separately. The
            // notification is about the new focus, or about the application itself when no window
            // has it.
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
    // Deactivation is posted before activation, and is skipped when the old front process no
    // longer runs.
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

// ---- Observers

// The application's handle to an observer. When the last handle goes, the model forgets the
// observer.
class Desktop::ObserverHandle final : public AXObserverObject {
public:
    // The handle holds the desktop weakly, so application handles do not keep the model alive, and
    // when the desktop is gone there is nothing to forget.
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
    // The id must name a record whose handle is this very object; an expired record or a foreign
    // observer gives null.
    if (it == observers_.end() || it->second.handle.lock() != observer) {
        return nullptr;
    }
    return &it->second;
}

AXError Desktop::createObserver(std::int32_t pid, AXObserverCallback callback,
                                AXObserver& observer) {
    served();
    // The observer is cleared first, so every failure leaves the caller without one.
    observer.reset();
    std::lock_guard lock(mutex_);
    // Every call is logged, with an empty detail on success and the numeric error otherwise.
    auto answer = [&](AXError error) {
        record(EventKind::observerCreated, pid, 0,
               error == AXError::success ? "" : std::to_string(static_cast<int>(error)));
        return error;
    };
    // The checks run in this order: a pid below 1 or an empty callback, then a process that is not
    // running, then an error that the scene sets for that process.
    if (pid < 1 || !callback) {
        return answer(AXError::illegalArgument);
    }
    const auto index = runningIndex(pid);
    if (!index) {
        return answer(AXError::cannotComplete);
    }
    if (auto error = scene_.processes[*index].observerError) {
        return answer(*error);
    }
    std::uint64_t id = nextObserver_++;
    // weak_from_this is empty unless the Desktop is owned by a shared_ptr.
    auto handle = std::make_shared<ObserverHandle>(weak_from_this(), id);
    ObserverRecord entry;
    entry.pid = pid;
    entry.process = *index;
    // The record holds the handle only weakly; the caller owns it, and destroying it calls
    // dropObserver.
    entry.handle = handle;
    entry.callback = std::make_shared<const AXObserverCallback>(std::move(callback));
    observers_.emplace(id, std::move(entry));
    observer = std::move(handle);
    return answer(AXError::success);
}

bool Desktop::postsNotification(const Target& target, std::string_view notification) const {
    // A notification that the process lists as unsupported is refused for every element of that
    // process.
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
    // A plain element posts only its own destruction; system-wide and invalid targets post
    // nothing.
    case Target::Kind::element:
        return notification == AXNotification::uiElementDestroyed;
    default:
        return false;
    }
}

Desktop::Answer Desktop::addNotification(const AXObserver& observer, const AXElement& element,
                                         std::string_view notification, void* refcon) {
    served();
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    Answer result{};
    ObserverRecord* entry = observerRecord(observer);
    double timeout = timeoutLocked(element);
    // The error checks run in this order: unknown observer; system-wide element or one of another
    // process; terminated process, or an element with no process; invalid element; then a hung
    // process or one slower than the timeout, which is charged the timeout. Example: a delay of
    // 0.5 against a timeout of 0.25 gives cannotComplete and 0.25 seconds.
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
        // Once past the timeout check, the call is charged the process's delay even when it then
        // fails.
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
    served();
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
    // Runs with mutex_ held. Observers on the same executor share one channel and its source, and
    // users counts them.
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
    // The last user removes the channel from channels_ and cancels its source. Moving the caller's
    // pointer into dropped leaves it null, and the last reference goes only when the caller's
    // vector does.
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
    // Attaching an observer to the loop it already uses does nothing. Attaching it to another loop
    // first leaves the old channel, which discards what waits there for this observer.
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
    // Only the loop the observer is attached to can detach it; a call with any other loop is
    // ignored.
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
    // Both the callback and the channels are declared before the lock_guard, so they are destroyed
    // after the unlock.
    callback = std::move(it->second.callback);
    leaveChannel(it->second.channel, id, false, dropped);
    observers_.erase(it);
}

std::vector<std::string> Desktop::subscriptions(const AXElement& element) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // Names are gathered from every observer, so two observers of one element list a name twice;
    // the result is sorted.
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
            // Observers of a terminated process are not counted, though their records stay until
            // their handles go.
            return entry.second.pid == pid && !scene_.processes[entry.second.process].terminated;
        }));
}

void Desktop::post(const Scene& before, std::vector<std::shared_ptr<Channel>>& woken) {
    // Each channel appears in woken once, however many deliveries it receives.
    auto enqueue = [&](const std::shared_ptr<Channel>& channel, Delivery delivery) {
        channel->queue.push_back(std::move(delivery));
        if (std::find(woken.begin(), woken.end(), channel) == woken.end()) {
            woken.push_back(channel);
        }
    };

    std::vector<AXElement> gone;
    // With no observers, both the scene comparison and the cleanup of subscriptions are skipped.
    if (!observers_.empty()) {
        for (const auto& n : accessibilityNotifications(before, scene_, gone)) {
            auto app = applicationElementOf(n.pid);
            for (auto& [id, entry] : observers_) {
                // Only observers of the posting process that are attached to a run loop and whose
                // process still runs are considered, and each gets at most one delivery per
                // notification.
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
                    // Example: an observer subscribed to titleChanged on both a window and its
                    // application gets one delivery, with the window subscription's refcon.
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
                // The delivery carries the element the notification is about, which may differ
                // from the element subscribed to.
                enqueue(entry.channel,
                        Delivery{id, false, n.about, std::string(n.name), match->refcon, {}});
                record(EventKind::notificationPosted, n.pid, n.window, std::string(n.name));
            }
        }
        // Subscriptions end with their objects, and all of them with their process.
        for (auto& [id, entry] : observers_) {
            // The cleanup runs after all deliveries are queued, so a destroyed element's own
            // destruction notification still goes out.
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
        // An index past the end of the old process list counts as a launch.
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
        // Activation is posted only when there is a new front process and it still runs; losing
        // the front process posts nothing here.
        if (scene_.frontmost && scene_.frontmost != before.frontmost) {
            if (auto index = runningIndex(*scene_.frontmost)) {
                events.push_back({WorkspaceNotification::didActivateApplication, app(*index)});
            }
        }
        bool spaceChanged = false;
        for (const auto& d : scene_.displays) {
            for (const auto& o : before.displays) {
                // Only a display present in both scenes whose current Space differs counts; added
                // or removed displays do not.
                spaceChanged = spaceChanged || (o.id == d.id && o.currentSpace != d.currentSpace);
            }
        }
        if (spaceChanged) {
            events.push_back({WorkspaceNotification::activeSpaceDidChange, std::nullopt});
        }
        if (scene_.reduceTransparency != before.reduceTransparency) {
            events.push_back(
                {WorkspaceNotification::accessibilityDisplayOptionsDidChange, std::nullopt});
        }
        if (scene_.systemAsleep != before.systemAsleep) {
            events.push_back({scene_.systemAsleep ? WorkspaceNotification::willSleep
                                                  : WorkspaceNotification::didWake,
                              std::nullopt});
        }
        if (scene_.screensAsleep != before.screensAsleep) {
            events.push_back({scene_.screensAsleep ? WorkspaceNotification::screensDidSleep
                                                   : WorkspaceNotification::screensDidWake,
                              std::nullopt});
        }
        // Displays added, removed, moved or resized (a Space switch is no such change).
        const auto geometry = [](const Scene& scene) {
            std::vector<std::tuple<std::uint32_t, SwitcherCore::Rect, SwitcherCore::Rect, double>>
                displays;
            for (const auto& d : scene.displays) {
                displays.emplace_back(d.id, d.frame, d.visibleFrame, d.backingScale);
            }
            return displays;
        };
        // Example: switching Space on one display changes currentSpace but no tuple, so
        // activeSpaceDidChange is posted without applicationDidChangeScreenParameters.
        if (geometry(scene_) != geometry(before)) {
            events.push_back(
                {WorkspaceNotification::applicationDidChangeScreenParameters, std::nullopt});
        }
        for (const auto& event : events) {
            // Each event goes to every workspace subscription for its notification, and each
            // delivery is logged under the application's pid, or under 0 when there is no
            // application.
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
            // The delivery is taken off the queue before the lookup, so one whose target has gone
            // is simply discarded.
            delivery = std::move(channel->queue.front());
            channel->queue.pop_front();
            if (delivery.workspace) {
                auto it = workspaceObservers_.find(delivery.target);
                // A target that has moved to another channel gets nothing from this queue.
                if (it != workspaceObservers_.end() && it->second.channel == channel) {
                    handler = it->second.handler;
                }
            } else {
                auto it = observers_.find(delivery.target);
                if (it != observers_.end() && it->second.channel == channel) {
                    // Locking the handle keeps the observer alive for the callback, and an expired
                    // handle gets no call.
                    observer = it->second.handle.lock();
                    if (observer) {
                        callback = it->second.callback;
                    }
                }
            }
        }
        // At most one of handler and callback is set for each delivery.
        if (handler) {
            (*handler)(delivery.event);
        } else if (callback) {
            (*callback)(observer, delivery.element, delivery.notification, delivery.refcon);
        }
    }
}

} // namespace platform::sim
