/*
 * Keeps the windows in creation order and in on-screen order (front first), the key and main
 * windows, a stack of modal sessions and a list of event monitors. run and runModal are nested
 * runs of the scheduler's main loop that last until terminated_ or their session's response is
 * set, so stopModal and finishTerminating are what return control. Windows redisplay once per loop
 * pass, before the loop waits, and only when displayPending_ is set. A monitor entry is shared
 * between monitors_ and its EventMonitor handle; the delegate is held weakly and may be gone at
 * any call.
 */
#include "platform/interface/Application.h"

#include "platform/FourCharCode.h"
#include "platform/InterfaceObjects.h"
#include "platform/interface/Controls.h"
#include "platform/interface/StackView.h"
#include "platform/interface/View.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

// ---- Event monitors

struct EventMonitor::Entry {
    // Cleared by the application's destructor, so a handle that outlives the application removes
    // nothing.
    Application* application = nullptr;
    std::uint64_t mask = 0;
    Application::EventFilter filter;
};

// The handle's current monitor is removed before taking the other's, so the replaced monitor stops
// filtering events.
EventMonitor& EventMonitor::operator=(EventMonitor&& other) noexcept {
    if (this != &other) {
        remove();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void EventMonitor::remove() {
    if (!entry_) {
        return;
    }
    if (entry_->application != nullptr) {
        std::erase(entry_->application->monitors_, entry_);
    }
    entry_.reset();
}

// ---- The application

struct Application::ModalSession {
    Window* window = nullptr;
    std::optional<std::int64_t> response;
};

Application::Application(InterfaceObjects& system, Scheduler& scheduler)
    : system_(system), scheduler_(scheduler),
      displayObserver_(scheduler.mainLoop().observeBeforeWaiting([this] { displayWindows(); })) {}

// Cancelling the observer first keeps displayWindows from running on a destroyed object; detaching
// the monitors lets handles that outlive the application skip its list.
Application::~Application() {
    displayObserver_.cancel();
    for (const auto& monitor : monitors_) {
        monitor->application = nullptr;
    }
    about_.reset();
}

void Application::finishLaunching() {
    scheduler_.assertMainThread("Application.finishLaunching");
    // Only the first call reaches the delegate; the launch event is the current event only during
    // applicationDidFinishLaunching.
    if (launched_) {
        return;
    }
    launched_ = true;
    currentEvent_ = system_.launchEvent();
    if (auto delegate = delegate_.lock()) {
        delegate->applicationDidFinishLaunching();
    }
    currentEvent_.reset();
}

void Application::run() {
    finishLaunching();
    scheduler_.mainLoop().runUntil([this] { return terminated_; });
}

void Application::reopen() {
    scheduler_.assertMainThread("Application.reopen");
    if (terminated_) {
        return;
    }
    system_.applicationChanged("reopen");
    // The reopen event is current only during the delegate call, and the previous event is
    // restored after it; the delegate is told whether any window is on screen.
    const auto saved =
        std::exchange(currentEvent_, AppleEvent{fourCharCode("aevt"), fourCharCode("rapp"), {}});
    if (auto delegate = delegate_.lock()) {
        delegate->applicationShouldHandleReopen(!orderedWindows().empty());
    }
    currentEvent_ = saved;
}

void Application::terminate(const void* sender) {
    scheduler_.assertMainThread("Application.terminate");
    if (terminated_) {
        return;
    }
    system_.applicationChanged("terminate requested");
    auto delegate = delegate_.lock();
    // Without a delegate termination finishes at once; later leaves outstanding_ set until
    // replyToApplicationShouldTerminate, and cancel changes nothing.
    const TerminateReply reply =
        delegate ? delegate->applicationShouldTerminate(sender) : TerminateReply::now;
    switch (reply) {
    case TerminateReply::now:
        finishTerminating();
        break;
    case TerminateReply::later:
        outstanding_ = true;
        break;
    case TerminateReply::cancel:
        break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    scheduler_.assertMainThread("Application.replyToApplicationShouldTerminate");
    // A reply with no pending later request, or a second reply, is ignored.
    if (!outstanding_) {
        return;
    }
    outstanding_ = false;
    if (shouldTerminate) {
        finishTerminating();
    } else {
        system_.applicationChanged("termination cancelled");
    }
}

void Application::finishTerminating() {
    terminated_ = true;
    outstanding_ = false;
    // Every run of the application tests for this after the job that got here, so each one
    // ends, the innermost first.
    system_.applicationChanged("terminated");
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    scheduler_.assertMainThread("Application.setActivationPolicy");
    policy_ = policy;
    const char* name = policy == ActivationPolicy::regular     ? "regular"
                       : policy == ActivationPolicy::accessory ? "accessory"
                                                               : "prohibited";
    system_.applicationChanged(std::string("activation policy ") + name);
    // Every policy is accepted, so the answer is always true.
    return true;
}

void Application::activate(bool ignoringOtherApps) {
    scheduler_.assertMainThread("Application.activate");
    active_ = true;
    hidden_ = false;
    system_.applicationChanged(ignoringOtherApps ? "activated ignoring other applications"
                                                 : "activated");
}

void Application::hide() {
    scheduler_.assertMainThread("Application.hide");
    active_ = false;
    hidden_ = true;
    system_.applicationChanged("hidden");
}

std::vector<Window*> Application::windows() const {
    return windows_;
}

std::vector<Window*> Application::orderedWindows() const {
    return ordered_;
}

Window* Application::modalWindow() const {
    return sessions_.empty() ? nullptr : sessions_.back()->window;
}

void Application::windowCreated(Window& window) {
    windows_.push_back(&window);
}

void Application::windowDestroyed(Window& window) {
    std::erase(windows_, &window);
    std::erase(ordered_, &window);
    if (key_ == &window) {
        key_ = nullptr;
    }
    if (main_ == &window) {
        main_ = nullptr;
    }
    for (auto& session : sessions_) {
        if (session->window == &window) {
            session->window = nullptr;
            // A response set before the window went is kept; otherwise abort is set, which
            // satisfies the session's run condition so that run ends.
            session->response = session->response.value_or(ModalResponse::abort);
        }
    }
}

void Application::windowOrdered(Window& window, bool onScreen) {
    // Ordering in moves the window to the front of ordered_; ordering out removes it and takes
    // away its key and main roles.
    std::erase(ordered_, &window);
    if (onScreen) {
        ordered_.insert(ordered_.begin(), &window);
        return;
    }
    if (key_ == &window) {
        key_ = nullptr;
    }
    if (main_ == &window) {
        main_ = nullptr;
    }
}

void Application::displayWindows() {
    if (!displayPending_) {
        return;
    }
    // The flag is cleared before drawing, so a request that sets it during this pass is kept for
    // the next pass.
    displayPending_ = false;
    // By index: a view's update may order windows in or out.
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        ordered_[i]->displayIfNeeded();
    }
}

void Application::windowBecameKey(Window& window) {
    key_ = &window;
    // A window that cannot become main leaves the previous main window in place.
    if (window.canBecomeMainWindow()) {
        main_ = &window;
    }
}

std::int64_t Application::runModal(Window& window) {
    scheduler_.assertMainThread("Application.runModal");
    if (terminated_) {
        return ModalResponse::abort;
    }
    // Each session is allocated on its own so the pointer captured below stays valid while nested
    // runs push and erase other sessions.
    sessions_.push_back(std::make_unique<ModalSession>(ModalSession{&window, std::nullopt}));
    ModalSession* session = sessions_.back().get();
    system_.applicationChanged("modal run began");
    window.makeKeyAndOrderFront();
    const MainLoop::RunOutcome outcome = scheduler_.mainLoop().runUntil(
        [this, session] { return session->response.has_value() || terminated_; });
    // When termination ends the run the outcome is satisfied with no response, and value_or below
    // turns that into abort as well.
    if (outcome != MainLoop::RunOutcome::satisfied && !session->response) {
        // Nothing is left that could answer (or the loop was stopped): the run is aborted.
        session->response = ModalResponse::abort;
    }
    const std::int64_t response = session->response.value_or(ModalResponse::abort);
    // Erased by identity rather than from the back; a nested run has already removed its own
    // session by the time this returns.
    std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
    system_.applicationChanged("modal run ended");
    return response;
}

void Application::stopModal(std::int64_t response) {
    scheduler_.assertMainThread("Application.stopModal");
    // Only the innermost session is answered, and its first response wins; later calls do nothing
    // until that run returns.
    if (!sessions_.empty() && !sessions_.back()->response) {
        sessions_.back()->response = response;
    }
}

void Application::abortModal() {
    stopModal(ModalResponse::abort);
}

EventMonitor Application::addLocalMonitorForEvents(std::uint64_t mask, EventFilter filter) {
    scheduler_.assertMainThread("Application.addLocalMonitorForEvents");
    auto entry = std::make_shared<EventMonitor::Entry>();
    entry->application = this;
    entry->mask = mask;
    entry->filter = std::move(filter);
    monitors_.push_back(entry);
    return EventMonitor(std::move(entry));
}

void Application::sendEvent(WindowEvent event) {
    scheduler_.assertMainThread("Application.sendEvent");
    const std::uint64_t bit = eventMaskBit(event.type);
    // A filter may add or remove monitors: the ones installed now see the event.
    const auto monitors = monitors_;
    for (const auto& monitor : monitors) {
        // Monitors whose mask lacks the event's bit, or whose application link was cleared, are
        // skipped.
        if ((monitor->mask & bit) == 0 || monitor->application == nullptr) {
            continue;
        }
        // Each filter may replace the event for the next one; an empty answer swallows it, so
        // later monitors and key equivalents never see it.
        std::optional<WindowEvent> passed = monitor->filter(event);
        if (!passed) {
            return;
        }
        event = std::move(*passed);
    }
    // The event's window gets the key equivalent only while it is still one of the application's
    // windows, so a destroyed window's pointer is not used.
    if (event.window != nullptr &&
        std::find(windows_.begin(), windows_.end(), event.window) != windows_.end()) {
        event.window->performKeyEquivalent(event);
    }
}

void Application::orderFrontStandardAboutPanel(const AboutPanelOptions& options) {
    scheduler_.assertMainThread("Application.orderFrontStandardAboutPanel");
    // The panel is made once and kept; each call replaces its content with a new view built from
    // the options.
    if (!about_) {
        about_ = std::make_shared<Window>(system_, Rect(0, 0, 280, 200),
                                          titledWindowStyle | closableWindowStyle,
                                          BackingStore::buffered, false);
        PanelSettings settings;
        settings.releasedWhenClosed = false;
        about_->configure(std::move(settings));
    }
    aboutOptions_ = options;
    about_->setTitle("About " + options.applicationName);
    // The panel's lines: the name, the version with the build in brackets, the credits.
    auto content = std::make_shared<StackView>(StackOrientation::vertical);
    content->setAlignment(StackAlignment::centerX);
    Screens& screens = system_.screens();
    auto icon = std::make_shared<ImageView>(Rect(0, 0, 64, 64));
    icon->setImage(applicationIconImage());
    content->addArrangedSubview(icon);
    auto name = std::make_shared<Label>(screens, options.applicationName);
    name->setFont(Font{14, FontWeight::bold});
    content->addArrangedSubview(name);
    // With applicationVersion "2.1" and version "315" the line reads "Version 2.1 (315)"; with
    // only version "315", "Version 315"; with neither, the line is left out.
    std::string version;
    if (!options.applicationVersion.empty()) {
        version = "Version " + options.applicationVersion;
        if (!options.version.empty()) {
            version += " (" + options.version + ")";
        }
    } else if (!options.version.empty()) {
        version = "Version " + options.version;
    }
    if (!version.empty()) {
        content->addArrangedSubview(std::make_shared<Label>(screens, version));
    }
    auto credits = std::make_shared<Label>(screens, options.credits.string());
    credits->setFont(Font{11, FontWeight::regular});
    credits->setAlignment(options.credits.alignment);
    content->addArrangedSubview(credits);
    constexpr double width = 280;
    // The same 20-point margins as an alert: the height is the fitting height at 240 wide plus 40.
    const double height = content->fittingSize(width - 40).height + 40;
    about_->setFrame(Rect(about_->frame().origin.x, about_->frame().origin.y, width, height),
                     false);
    about_->setContentView(content);
    content->layout();
    const auto all = screens.screens();
    // Only a panel not yet on screen is centered, so one already shown keeps its position when its
    // content is refreshed.
    if (!all.empty() && !about_->isVisible()) {
        about_->center(all.front());
    }
    about_->makeKeyAndOrderFront();
}

std::shared_ptr<const Image> Application::applicationIconImage() const {
    return system_.imageNamed(applicationIconName);
}

} // namespace platform
