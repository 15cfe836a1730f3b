#pragma once

// The application object: launching and terminating, activation, the application's windows,
// modal runs, local event monitors and the About panel. Main thread only.

#include "platform/Image.h"
#include "platform/Runtime.h"
#include "platform/Workspace.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Text.h"
#include "platform/interface/Window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class InterfaceObjects;

// What a modal run answers.
struct ModalResponse {
    static constexpr std::int64_t stop = -1000;
    static constexpr std::int64_t abort = -1001;
    // An alert's first button; the second is one more, and so on.
    static constexpr std::int64_t firstButton = 1000;
    static constexpr std::int64_t secondButton = 1001;
};

// How the application answers a terminate request.
enum class TerminateReply : std::int64_t { cancel = 0, now = 1, later = 2 };

// What the application tells its delegate. `sender` names what asked to terminate (null:
// nothing did); it is only handed back.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    // The person opened the application again while it runs. True lets the system do its own
    // part (which here is nothing).
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
    virtual TerminateReply applicationShouldTerminate(const void* sender) = 0;
};

// The content of the standard About panel.
struct AboutPanelOptions {
    std::string applicationName;
    std::string applicationVersion; // the short version ("1.0")
    std::string version;            // the build ("1")
    AttributedText credits;
    friend bool operator==(const AboutPanelOptions&, const AboutPanelOptions&) = default;
};

// Ends a local event monitor when destroyed or removed.
class EventMonitor {
public:
    EventMonitor() = default;
    EventMonitor(EventMonitor&&) noexcept = default;
    EventMonitor& operator=(EventMonitor&& other) noexcept;
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;
    ~EventMonitor() { remove(); }

    void remove();
    explicit operator bool() const { return static_cast<bool>(entry_); }

private:
    friend class Application;
    struct Entry;
    explicit EventMonitor(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// The application: its delegate, launching and terminating, its activation, its windows with
// the key, main and modal one, modal runs (posted work and timers keep running inside them),
// local event monitors, and the About panel. At the end of each turn of the main loop it
// displays the views that need it in its windows on screen. Main thread only.
class Application {
public:
    // `system` and `scheduler` outlive the application.
    Application(InterfaceObjects& system, Scheduler& scheduler);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) { delegate_ = delegate; }

    // ---- Launching

    // Tells the delegate that launching finished, with the event that launched the application
    // as the current Apple event.
    void finishLaunching();
    // Finishes launching, then runs the main loop until the application terminates.
    void run();
    // The system delivers a reopen event: the delegate is asked with it as the current Apple
    // event. Ignored once terminated.
    void reopen();
    // The Apple event being handled now; none outside the handling of one.
    const std::optional<AppleEvent>& currentAppleEvent() const { return currentEvent_; }

    // ---- Terminating

    // Asks the delegate whether to terminate. `now` terminates; `later` leaves one request
    // outstanding until replyToApplicationShouldTerminate (a request while one is outstanding
    // is asked again and answered by the same reply); `cancel` changes nothing.
    void terminate(const void* sender);
    // Answers the outstanding request: true terminates, false leaves the application running.
    // Without an outstanding request it does nothing.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // Terminated: every run of the main loop ends, modal runs too.
    bool isTerminated() const { return terminated_; }
    bool isTerminationOutstanding() const { return outstanding_; }

    // ---- Activation

    ActivationPolicy activationPolicy() const { return policy_; }
    bool setActivationPolicy(ActivationPolicy policy);
    // Makes the application active (and shown); `ignoringOtherApps`: even while another one
    // is in use.
    void activate(bool ignoringOtherApps);
    void hide();
    bool isActive() const { return active_; }
    bool isHidden() const { return hidden_; }

    // ---- Windows

    // Every window of the application, in the order they were made.
    std::vector<Window*> windows() const;
    // Its windows on screen, front to back.
    std::vector<Window*> orderedWindows() const;
    Window* keyWindow() const { return key_; }
    Window* mainWindow() const { return main_; }
    // The window of the innermost modal run; null outside one.
    Window* modalWindow() const;

    // ---- Modal runs

    // Shows `window` as the key window and runs the main loop until stopModal or abortModal
    // ends the run (or the application terminates: abort). Answers the run's response.
    std::int64_t runModal(Window& window);
    // Ends the innermost modal run with `response`.
    void stopModal(std::int64_t response = ModalResponse::stop);
    // Ends the innermost modal run with the abort response.
    void abortModal();

    // ---- Events

    using EventFilter = std::function<std::optional<WindowEvent>(const WindowEvent& event)>;
    // A local monitor: each event of `mask` that the application dispatches passes through
    // `filter` first, which may change it or swallow it (none).
    EventMonitor addLocalMonitorForEvents(std::uint64_t mask, EventFilter filter);
    // Dispatches an event: through the local monitors, in the order they were added, then to
    // its window's key equivalents.
    void sendEvent(WindowEvent event);

    // ---- The About panel

    // Shows the standard About panel with `options` in front, making it key.
    void orderFrontStandardAboutPanel(const AboutPanelOptions& options);
    // The About panel once it was shown; null before.
    Window* aboutPanel() const { return about_.get(); }
    const std::optional<AboutPanelOptions>& aboutPanelOptions() const { return aboutOptions_; }
    // The application's icon: the system's generic one when the bundle has none.
    std::shared_ptr<const Image> applicationIconImage() const;

private:
    friend class Window;
    friend class EventMonitor;
    struct ModalSession;

    void windowCreated(Window& window);
    void windowDestroyed(Window& window);
    void windowOrdered(Window& window, bool onScreen);
    void windowBecameKey(Window& window);
    // A window on screen has views that need display.
    void windowNeedsDisplay() { displayPending_ = true; }
    // The main loop's turn ends: displays what needs it in the windows on screen.
    void displayWindows();
    void finishTerminating();

    InterfaceObjects& system_;
    Scheduler& scheduler_;
    bool displayPending_ = false;
    LoopObserver displayObserver_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    std::optional<AppleEvent> currentEvent_;
    bool launched_ = false;
    bool terminated_ = false;
    bool outstanding_ = false;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool active_ = false;
    bool hidden_ = false;
    std::vector<Window*> windows_; // in the order they were made
    std::vector<Window*> ordered_; // on screen, front first
    Window* key_ = nullptr;
    Window* main_ = nullptr;
    std::vector<std::unique_ptr<ModalSession>> sessions_;
    std::vector<std::shared_ptr<EventMonitor::Entry>> monitors_;
    std::shared_ptr<Window> about_;
    std::optional<AboutPanelOptions> aboutOptions_;
};

} // namespace platform
