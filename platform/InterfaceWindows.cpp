// Windows, alerts and the application object (Interface.h).

#include "platform/Interface.h"

#include "platform/EventInput.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// The modifier flags that take part in key equivalents.
constexpr std::uint64_t keyEquivalentFlags =
    EventFlags::shift | EventFlags::control | EventFlags::option | EventFlags::command;

} // namespace

// Depth-first search of the shown part of a view tree for the first button that `visit` accepts. A
// hidden view cuts off its whole subtree, and other views are searched in subview order, stopping
// at the first match. Returns that button, or null when none accepts.
Button* visitShownButtons(View& view, const std::function<bool(Button&)>& visit) {
    if (view.isHidden()) {
        return nullptr;
    }
    // A button ends its branch: its own subviews are never searched, whatever `visit` returns.
    if (auto* button = dynamic_cast<Button*>(&view)) {
        return visit(*button) ? button : nullptr;
    }
    for (const auto& subview : view.subviews()) {
        if (Button* found = visitShownButtons(*subview, visit)) {
            return found;
        }
    }
    return nullptr;
}

// ---- Windows

Window::Window(InterfaceObjects& system, Rect contentRect, std::uint64_t styleMask,
               BackingStore backing, bool defer)
    : system_(system), styleMask_(styleMask), backing_(backing), defer_(defer),
      frame_(contentRect.standardized()) {
    // Registers with the application, so the application's window list holds the window from
    // construction until the destructor's windowDestroyed call.
    system_.application().windowCreated(*this);
}

// An on-screen window is first reported off screen, to the application (which drops it from the
// ordered list and from key and main) and then to the system. After that it is unregistered, and
// the content view's back pointer is cleared so it does not point at a destroyed window.
Window::~Window() {
    if (visible_) {
        visible_ = false;
        system_.application().windowOrdered(*this, false);
        system_.windowOrdered(*this, false);
    }
    system_.application().windowDestroyed(*this);
    if (content_) {
        content_->window_ = nullptr;
    }
}

// The second argument is not used. The content view is resized to fill the frame at origin zero,
// since its frame is in window coordinates.
void Window::setFrame(Rect frame, bool) {
    frame_ = frame.standardized();
    if (content_) {
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
    }
}

// Centers on the screen's visible frame, rounds the origin to whole points and keeps the size.
// Example: a visible frame at (0,0) of 1440x900 and a 260x120 window give an origin of (590, 390).
void Window::center(const Screen& screen) {
    const Rect area = screen.visibleFrame.standardized();
    setFrame(Rect(std::round(area.midX() - frame_.size.width / 2),
                  std::round(area.midY() - frame_.size.height / 2), frame_.size.width,
                  frame_.size.height),
             false);
}

void Window::setContentView(std::shared_ptr<View> view) {
    // Setting the same view again does nothing. The old view loses its window pointer and hears
    // viewDidMoveToWindow before the new one is installed.
    if (view == content_) {
        return;
    }
    if (content_) {
        content_->window_ = nullptr;
        content_->viewDidMoveToWindow();
    }
    content_ = std::move(view);
    if (content_) {
        // Detached from any former superview first, so the view sits in one tree only.
        content_->removeFromSuperview();
        content_->window_ = this;
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
        content_->viewDidMoveToWindow();
        // Whatever the tree marked before it came here.
        setViewsNeedDisplay(true);
    }
}

// Window to screen coordinates is a plain offset by the frame's origin, with no flipping or
// scaling.
Rect Window::convertRectToScreen(Rect rect) const {
    return rect.offset(frame_.origin.x, frame_.origin.y);
}

void Window::setViewsNeedDisplay(bool needDisplay) {
    viewsNeedDisplay_ = needDisplay;
    // Only a visible window asks the application for a display pass. A hidden one keeps the flag,
    // and setVisible asks for it when the window comes on screen.
    if (needDisplay && visible_) {
        system_.application().windowNeedsDisplay();
    }
}

void Window::displayIfNeeded() {
    if (!viewsNeedDisplay_) {
        return;
    }
    // Cleared first: what the views mark while they are displayed comes at the next turn.
    viewsNeedDisplay_ = false;
    if (content_) {
        content_->displayIfNeeded();
    }
    // The system hears of a display only for a window on screen.
    if (visible_) {
        system_.windowDisplayed(*this);
    }
}

void Window::setTitle(std::string title) {
    // An equal title does nothing, so repeated sets schedule no display.
    if (title != title_) {
        title_ = std::move(title);
        setViewsNeedDisplay(true);
    }
}

void Window::setVisible(bool visible) {
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    // The display request skipped by setViewsNeedDisplay while hidden is made now. The
    // application's ordered list is updated before the system hears of the change.
    if (visible && viewsNeedDisplay_) {
        system_.application().windowNeedsDisplay();
    }
    system_.application().windowOrdered(*this, visible);
    system_.windowOrdered(*this, visible);
}

void Window::orderFrontRegardless() {
    // A closed window that is released when closed stays closed. Any other window is reopened, and
    // its miniaturized state is cleared.
    if (closed_ && settings_.releasedWhenClosed) {
        return;
    }
    closed_ = false;
    miniaturized_ = false;
    if (visible_) {
        // Already on screen: it only comes in front of the application's other windows.
        system_.application().windowOrdered(*this, true);
        return;
    }
    setVisible(true);
}

void Window::makeKeyAndOrderFront() {
    orderFrontRegardless();
    // Key status only once the window is really on screen and accepts it, so a refused
    // orderFrontRegardless reports nothing.
    if (visible_ && canBecomeKeyWindow()) {
        system_.application().windowBecameKey(*this);
    }
}

void Window::orderOut() {
    setVisible(false);
}

void Window::close() {
    // Closing twice does nothing. A closed window is hidden, not destroyed; whether it can be
    // shown again depends on releasedWhenClosed.
    if (closed_) {
        return;
    }
    // The delegate hears of it while the window is still on screen, as with the system's
    // own windows.
    if (auto delegate = delegate_.lock()) {
        delegate->windowWillClose(*this);
    }
    closed_ = true;
    miniaturized_ = false;
    setVisible(false);
}

void Window::performClose() {
    // Without the closable bit in the style mask nothing happens, not even the delegate call.
    if ((styleMask_ & closableWindowStyle) != 0) {
        close();
    }
}

bool Window::isKeyWindow() const {
    // Key and main status are held by the application; these only compare its pointers with this
    // window.
    return system_.application().keyWindow() == this;
}

bool Window::isMainWindow() const {
    return system_.application().mainWindow() == this;
}

void Window::miniaturize() {
    // Only a visible window can be miniaturized. It is hidden through setVisible, so the
    // application drops it from key and main.
    if (!visible_) {
        return;
    }
    setVisible(false);
    miniaturized_ = true;
}

void Window::deminiaturize() {
    // Only a miniaturized window comes back; one hidden by orderOut or close stays hidden.
    if (miniaturized_) {
        miniaturized_ = false;
        setVisible(true);
    }
}

bool Window::performKeyEquivalent(const WindowEvent& event) {
    // Key equivalents work only for key-down events on a window with content.
    if (event.type != EventType::keyDown || !content_) {
        return false;
    }
    // Only shift, control, option and command count, so any other flag in the event does not stop
    // a match.
    const std::uint64_t flags = event.modifierFlags & keyEquivalentFlags;
    if (flags == 0 &&
        (event.characters == returnKeyEquivalent || event.characters == enterKeyEquivalent)) {
        // With a default button, its click result decides, even when the click fails. Only a
        // window without one goes on to search its buttons.
        if (auto button = defaultButton()) {
            return button->performClick();
        }
    }
    // The first matching button that clicks.
    return visitShownButtons(*content_, [&](Button& button) {
               if (button.keyEquivalent().empty() || button.keyEquivalent() != event.characters ||
                   button.keyEquivalentModifierMask() != flags || !button.isEnabled()) {
                   return false;
               }
               return button.performClick();
           }) != nullptr;
}

// ---- Alerts

Alert::Alert(InterfaceObjects& system)
    : system_(system), window_(std::make_shared<Window>(system, Rect(0, 0, 260, 120), 0,
                                                        BackingStore::buffered, false)),
      message_(std::make_shared<Label>(system.screens())),
      informative_(std::make_shared<Label>(system.screens())) {
    window_->setAccessibilitySubrole(std::string(dialogSubrole));
    PanelSettings settings;
    settings.hidesOnDeactivate = false;
    settings.animationBehavior = WindowAnimationBehavior::alertPanel;
    // Kept when closed, so orderFrontRegardless can still show the alert window after a close.
    settings.releasedWhenClosed = false;
    window_->configure(std::move(settings));
    message_->setFont(Font{13, FontWeight::bold});
    message_->setAlignment(TextAlignment::center);
    informative_->setFont(Font{11, FontWeight::regular});
    informative_->setAlignment(TextAlignment::center);
    // The stack holds the message, then the informative text, then each added button in the order
    // added.
    auto content = std::make_shared<StackView>(StackOrientation::vertical);
    content->setSpacing(8);
    content->addArrangedSubview(message_);
    content->addArrangedSubview(informative_);
    window_->setContentView(content);
}

void Alert::setMessageText(std::string text) {
    message_->setText(std::move(text));
}

void Alert::setInformativeText(std::string text) {
    informative_->setText(std::move(text));
}

std::shared_ptr<Button> Alert::addButton(std::string title) {
    auto button = std::make_shared<Button>(system_.screens(), std::move(title));
    // Responses count by position: the first button answers firstButton, the second firstButton +
    // 1, and so on.
    const std::int64_t response =
        ModalResponse::firstButton + static_cast<std::int64_t>(buttons_.size());
    InterfaceObjects& system = system_;
    Window* window = window_.get();
    button->setAction([&system, window, response] {
        Application& application = system.application();
        // Stops the run only when this alert's window is the innermost modal window. A click while
        // another modal session is on top does nothing.
        if (application.modalWindow() == window) {
            application.stopModal(response);
        }
    });
    // The first button becomes the default and answers return. A later button titled exactly
    // "Cancel" answers escape.
    if (buttons_.empty()) {
        button->setKeyEquivalent(std::string(returnKeyEquivalent));
        window_->setDefaultButton(button);
    } else if (button->title() == "Cancel") {
        button->setKeyEquivalent(std::string(escapeKeyEquivalent));
    }
    buttons_.push_back(button);
    // The cast relies on the content view still being the StackView set in the constructor.
    auto* content = static_cast<StackView*>(window_->contentView().get());
    content->addArrangedSubview(button);
    return button;
}

void Alert::layout() {
    // Fixed width with 20-point margins: the stack is fitted 220 points wide and the height adds
    // 40. Example: a fitting height of 90 gives a 260x130 window, centered on the first screen
    // when there is one.
    constexpr double width = 260;
    constexpr double margin = 20;
    auto* content = static_cast<StackView*>(window_->contentView().get());
    const double height = content->fittingSize(width - 2 * margin).height + 2 * margin;
    window_->setFrame(Rect(window_->frame().origin.x, window_->frame().origin.y, width, height),
                      false);
    content->setFrame(Rect(0, 0, width, height));
    content->layout();
    const auto screens = system_.screens().screens();
    if (!screens.empty()) {
        window_->center(screens.front());
    }
}

std::int64_t Alert::runModal() {
    // Laid out on every run, so text and buttons changed since the last run are measured.
    // Afterwards the window is ordered out, not closed.
    layout();
    const std::int64_t response = system_.application().runModal(*window_);
    window_->orderOut();
    return response;
}

// ---- Apple events

std::optional<std::uint32_t> AppleEvent::enumParameter(std::uint32_t keyword) const {
    // The first parameter with the keyword wins, and later duplicates are ignored. There is none
    // when the keyword is absent.
    for (const Parameter& parameter : parameters) {
        if (parameter.keyword == keyword) {
            return parameter.enumCode;
        }
    }
    return std::nullopt;
}

// ---- Event monitors

struct EventMonitor::Entry {
    Application* application = nullptr;
    std::uint64_t mask = 0;
    Application::EventFilter filter;
};

EventMonitor& EventMonitor::operator=(EventMonitor&& other) noexcept {
    // Self-assignment does nothing. Otherwise the monitor this handle held is removed first, so it
    // does not stay installed with no handle left to remove it.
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
    // A null application means the application is gone. Removing only drops the entry then, and
    // removing twice does nothing.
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

// Windows are displayed from an observer that runs before the main loop waits, so marks made
// during a turn are batched into one pass.
Application::Application(InterfaceObjects& system, Scheduler& scheduler)
    : system_(system), scheduler_(scheduler),
      displayObserver_(scheduler.mainLoop().observeBeforeWaiting([this] { displayWindows(); })) {}

Application::~Application() {
    displayObserver_.cancel();
    // Detaches every monitor, so handles that outlive the application do not touch its list.
    for (const auto& monitor : monitors_) {
        monitor->application = nullptr;
    }
    about_.reset();
}

void Application::finishLaunching() {
    scheduler_.assertMainThread("Application.finishLaunching");
    // Launching happens once. The launch event is the current event only while
    // applicationDidFinishLaunching runs.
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
    // Returns once terminated_ is set, which includes termination from inside the loop's jobs.
    scheduler_.mainLoop().runUntil([this] { return terminated_; });
}

void Application::reopen() {
    scheduler_.assertMainThread("Application.reopen");
    if (terminated_) {
        return;
    }
    system_.applicationChanged("reopen");
    // The current event is replaced by the Apple event built here for the delegate call, then
    // restored. The delegate is told whether any window is on screen.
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
    // Without a delegate the answer is now. Later leaves a reply outstanding, and cancel changes
    // nothing.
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
    // The reply is ignored unless a later answer is outstanding, so a second reply does nothing.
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
    // The call reports the policy by name and always answers true.
    policy_ = policy;
    const char* name = policy == ActivationPolicy::regular     ? "regular"
                       : policy == ActivationPolicy::accessory ? "accessory"
                                                               : "prohibited";
    system_.applicationChanged(std::string("activation policy ") + name);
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
    // Returned as copies, so callers can iterate while windows are created or destroyed.
    return windows_;
}

std::vector<Window*> Application::orderedWindows() const {
    // Front to back: the window ordered on screen most recently is first.
    return ordered_;
}

Window* Application::modalWindow() const {
    // The innermost session's window, which is null once that window was destroyed.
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
    // A modal session on the destroyed window ends with abort unless it already has a response, so
    // its runModal loop can stop.
    for (auto& session : sessions_) {
        if (session->window == &window) {
            session->window = nullptr;
            session->response = session->response.value_or(ModalResponse::abort);
        }
    }
}

void Application::windowOrdered(Window& window, bool onScreen) {
    // Erased first, so a window ordered on again moves to the front without a duplicate. Ordering
    // off drops key and main status.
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
    displayPending_ = false;
    // By index: a view's update may order windows in or out.
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        ordered_[i]->displayIfNeeded();
    }
}

void Application::windowBecameKey(Window& window) {
    // Key always, main only for a window that can be main.
    key_ = &window;
    if (window.canBecomeMainWindow()) {
        main_ = &window;
    }
}

std::int64_t Application::runModal(Window& window) {
    scheduler_.assertMainThread("Application.runModal");
    if (terminated_) {
        return ModalResponse::abort;
    }
    // Sessions are stacked, innermost last. Each is held by pointer, so `session` stays valid
    // while nested runs push and erase their own.
    sessions_.push_back(std::make_unique<ModalSession>(ModalSession{&window, std::nullopt}));
    ModalSession* session = sessions_.back().get();
    system_.applicationChanged("modal run began");
    window.makeKeyAndOrderFront();
    // Runs a nested main loop until this session has a response or the application terminates.
    const MainLoop::RunOutcome outcome = scheduler_.mainLoop().runUntil(
        [this, session] { return session->response.has_value() || terminated_; });
    if (outcome != MainLoop::RunOutcome::satisfied && !session->response) {
        // Nothing is left that could answer (or the loop was stopped): the run is aborted.
        session->response = ModalResponse::abort;
    }
    // Termination with no response also gives abort.
    const std::int64_t response = session->response.value_or(ModalResponse::abort);
    // Erased by identity, not by position.
    std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
    system_.applicationChanged("modal run ended");
    return response;
}

void Application::stopModal(std::int64_t response) {
    scheduler_.assertMainThread("Application.stopModal");
    // Only the innermost session is answered, and only its first response counts.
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
    // The returned handle unhooks the filter through remove or move assignment.
    return EventMonitor(std::move(entry));
}

void Application::sendEvent(WindowEvent event) {
    scheduler_.assertMainThread("Application.sendEvent");
    // Monitors run in install order, each seeing the event as the one before returned it. A filter
    // that returns none swallows the event, so no key equivalent is tried.
    const std::uint64_t bit = eventMaskBit(event.type);
    // A filter may add or remove monitors: the ones installed now see the event.
    const auto monitors = monitors_;
    for (const auto& monitor : monitors) {
        if ((monitor->mask & bit) == 0 || monitor->application == nullptr) {
            continue;
        }
        std::optional<WindowEvent> passed = monitor->filter(event);
        if (!passed) {
            return;
        }
        event = std::move(*passed);
    }
    if (event.window != nullptr &&
        std::find(windows_.begin(), windows_.end(), event.window) != windows_.end()) {
        event.window->performKeyEquivalent(event);
    }
}

void Application::orderFrontStandardAboutPanel(const AboutPanelOptions& options) {
    scheduler_.assertMainThread("Application.orderFrontStandardAboutPanel");
    // The panel is made once and reused. Its content is rebuilt on every call from the options
    // given.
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
    // Example: applicationVersion "1.2" and version "45" give "Version 1.2 (45)". A version alone
    // gives "Version 45", and neither gives no line.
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
    // Fitted 240 points wide inside 20-point margins. The frame is sized before setContentView,
    // which gives the stack the full frame.
    const double height = content->fittingSize(width - 40).height + 40;
    about_->setFrame(Rect(about_->frame().origin.x, about_->frame().origin.y, width, height),
                     false);
    about_->setContentView(content);
    content->layout();
    const auto all = screens.screens();
    // Centered only when not already visible, so a panel on screen keeps its place.
    if (!all.empty() && !about_->isVisible()) {
        about_->center(all.front());
    }
    about_->makeKeyAndOrderFront();
}

std::shared_ptr<const Image> Application::applicationIconImage() const {
    // Looks up the icon by name among the application's resources and the system's named images;
    // none when absent.
    return system_.imageNamed(applicationIconName);
}

} // namespace platform
