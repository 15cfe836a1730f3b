#pragma once

// The simulated desktop: one model of the whole system behind every macOS-only facility. Its
// state is a Scene; changes go through the methods below, which check the result, record one
// event each and tell the listeners. The facilities answer the application's calls from it, and
// the calls the application makes are recorded too, so tests can count reads. The model is
// thread-safe: one mutex guards it, and listeners run after it is released, in the order of the
// changes.
//
// One class, one file per facility: Desktop.cpp keeps the model, its changes and the event log;
// DesktopAccessibility, DesktopObservers (the notifications a change posts, and their delivery),
// DesktopWindowServer, DesktopWorkspace, DesktopScreens, DesktopScreenCapture and
// DesktopMemoryPressure answer their facility, each beside the facility object
// (SimAccessibility, ...) that the Host hands to the application. A facility added later gets its
// section below and a file of its own the same way.

#include "platform/Accessibility.h"
#include "platform/EventInput.h"
#include "platform/HotKeys.h"
#include "platform/MemoryPressure.h"
#include "platform/PropertyValue.h"
#include "platform/Runtime.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "platform/interface/AppleEvent.h"
#include "platform/sim/Scene.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::sim {

enum class EventKind {
    // Changes of the model.
    processLaunched,
    processTerminated,
    processChanged,
    windowAdded,
    windowRemoved,
    windowChanged,
    elementReplaced,
    elementAdded,
    elementRemoved,
    currentSpaceChanged,
    symbolChanged,
    windowServerChanged,
    frontmostChanged,
    displayOptionsChanged,
    screenCaptureChanged,
    accessibilityTrustChanged,
    powerChanged,
    displaysChanged,
    // Calls the application made.
    attributeRead,
    windowNumberRead,
    remoteTokenUsed,
    windowListRead,
    windowQueryRun,
    windowSpacesRead,
    displaySpacesRead,
    frontProcessRequested,
    spaceFrontProcessSet,
    settableRead,
    observerCreated,
    notificationAdded,
    notificationRemoved,
    shareableContentRequested,
    captureRequested,
    attributeSet,
    actionPerformed,
    activationRequested,
    eventRecordPosted,
    terminationRequested,
    openRequested,
    accessibilityPromptShown,
    screenCaptureAccessRequested,
    urlOpened,
    loginItemsSettingsOpened,
    // Deliveries queued for the application: an Accessibility notification for one observer,
    // a workspace notification for one subscriber.
    notificationPosted,
    workspaceNotificationPosted,
    // What the application's interface objects did: a panel came on screen or went off it, an
    // accessibility notification about one of its views went out, another window came on
    // screen or went off it or showed other texts or buttons while on screen, its menu opened
    // or closed, a named menu item changed, the application object did something the system
    // sees. The details of windows, menus and menu items are the lines the simulation prints
    // for them.
    panelOrderedFront,
    panelOrderedOut,
    interfaceNotificationPosted,
    windowOrderedFront,
    windowOrderedOut,
    windowContentChanged,
    menuOpened,
    menuClosed,
    menuItemChanged,
    applicationChanged,
    // Event input: a tap created; an input event that no tap swallowed reached the frontmost
    // application (pid 0: none).
    eventTapCreated,
    inputEventDelivered,
    // Hot keys: a registration the application asked for (detail "id N key K modifiers M status
    // S", S 0 when it was made), the end of one, an event the handlers were asked about (detail
    // "kind K signature S id N status S", "no id" for an event without one), and a key event the
    // system's own hot key 1 or 2 took (detail its number).
    hotKeyRegistered,
    hotKeyUnregistered,
    hotKeyEventHandled,
    systemHotKeyUsed,
    // Memory pressure: the system reported a set of pressure events to the sources.
    memoryPressurePosted,
};
inline constexpr std::size_t eventKindCount = 62;

std::string_view eventKindName(EventKind kind);
// Whether the kind is a change of the model.
bool isChange(EventKind kind);
// Whether the kind is something the application's interface objects did (a panel, window, menu
// or the application object). Listeners hear these and the changes.
bool isInterfaceEvent(EventKind kind);

struct Event {
    std::uint64_t sequence = 0;
    EventKind kind = EventKind::processChanged;
    std::int32_t pid = 0;
    std::uint32_t window = 0;
    std::string detail;
    // The messaging timeout an Accessibility message had, in seconds; 0 for other events.
    double timeout = 0;
};

// One row of the private window query: a window, the window it is attached to, its owner.
struct WindowQueryRow {
    std::uint32_t window = 0;
    std::uint32_t parent = 0;
    std::int32_t pid = 0;
};

// The model lives in a std::shared_ptr (Desktop::make, SceneBuilder::desktop): deliveries to run
// loops hold it weakly.
class Desktop : public std::enable_shared_from_this<Desktop> {
public:
    // ==== The model (Desktop.cpp)

    // `scene` must be valid (validateScene); an invalid one is a programming error.
    explicit Desktop(Scene scene);
    // The model of a valid scene, or nothing with the first problem in `error`.
    static std::shared_ptr<Desktop> make(Scene scene, std::string* error = nullptr);

    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // A copy of the current state.
    Scene scene() const;

    // ---- Changes. Each is checked as a whole: one that would make the scene invalid (an
    // unknown id, a duplicate, a value out of range, an identity field edited) changes nothing
    // and answers false.

    bool launch(ProcessSpec process);
    // Marks the process terminated and removes its windows and interface objects.
    bool terminate(std::int32_t pid);
    // Edits the running process with `pid`; its pid must stay.
    bool editProcess(std::int32_t pid, const std::function<void(ProcessSpec&)>& edit);
    // Adds a window in front of every other one.
    bool addWindow(WindowSpec window);
    bool removeWindow(std::uint32_t number);
    // Edits a window; its number, owner, object and generation must stay.
    bool editWindow(std::uint32_t number, const std::function<void(WindowSpec&)>& edit);
    // The application replaces the interface object of a window: handles to the old one turn
    // invalid while the window lives on.
    bool replaceElement(std::uint32_t number);
    bool addElement(ElementSpec element);
    bool removeElement(std::int32_t pid, std::uint64_t object);
    // Switches a display to one of its Spaces. The Space it leaves keeps the frontmost
    // application as its front process; the front process of the Space it comes to, when that
    // process runs, becomes the frontmost application.
    bool setCurrentSpace(std::uint32_t display, std::uint64_t space);
    // Makes the running process with `pid` the frontmost application; nothing: none is.
    bool setFrontmost(std::optional<std::int32_t> pid);
    // Brings a window, with the sheets attached to it, in front of every other window.
    bool raiseWindow(std::uint32_t number);
    // A private function present or missing. Objects that looked it up before keep what they
    // got, as with a real symbol lookup.
    void setSymbolAvailable(std::string_view symbol, bool available);
    void setWindowListAvailable(bool available);
    void setWindowQueryAvailable(bool available);
    void setExtraListEntries(PropertyArray entries);
    // The accessibility display setting that asks to reduce transparency; a change posts the
    // workspace's display-options notification.
    bool setReduceTransparency(bool reduce);

    // Whether a private function is present (the facilities look theirs up with this).
    bool symbolAvailable(std::string_view symbol) const;

    // ---- The event log. Every change and every call of the application is recorded; the log
    // keeps the latest `logLimit` events, the counts cover all of them.

    std::vector<Event> events() const;
    std::vector<Event> events(EventKind kind) const;
    std::uint64_t count(EventKind kind) const;
    void clearEvents();
    static constexpr std::size_t logLimit = 65536;

    // Listeners hear every change and every interface event, after the model's lock is
    // released, in the order they happened. A change made by a listener is delivered after the
    // current one. A listener removed while a delivery runs may still hear the events of that
    // delivery.
    using Listener = std::function<void(const Event&)>;
    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t id);

    // ---- What the facilities answer. `seconds` is the time the call takes, which the facility
    // charges to its clock after the model's lock is released.

    struct Answer {
        AXError error = AXError::success;
        double seconds = 0;
    };

    // How many calls of the application the Accessibility and window-server facilities have
    // served: each message, request and observer call. Cheap, and read without the lock, for
    // benchmarks.
    std::uint64_t callCount() const { return calls_.load(std::memory_order_relaxed); }

    // ==== Accessibility (DesktopAccessibility.cpp)

    Answer copyAttributeValue(const AXElement& element, std::string_view attribute, AXValue& value);
    AXError setMessagingTimeout(const AXElement& element, float seconds);
    // The timeout a message to `element` gets now.
    double messagingTimeout(const AXElement& element) const;
    AXElement applicationElement(std::int32_t pid) const;
    AXElement systemWideElement() const;
    AXError elementPid(const AXElement& element, std::int32_t& pid) const;
    Answer isAttributeSettable(const AXElement& element, std::string_view attribute,
                               bool& settable);
    Answer windowNumber(const AXElement& element, std::uint32_t& window);
    std::optional<AXElement> createWithRemoteToken(std::span<const std::uint8_t> token);
    // The current element of a window (for tests and scripts).
    std::optional<AXElement> windowElement(std::uint32_t number) const;
    // The focused window of the running process `pid` as the model derives it, 0 for none (for
    // tests and scripts).
    std::uint32_t focusedWindowNumber(std::int32_t pid) const;

    // ---- Requests that change what an application shows. The call answers at once; the
    // application carries the change out at once, later or never, as its ProcessSpec says
    // (`ignoredRequests`, `requestDelay`), and the facility carries it out in its stead.

    // A change an application carries out when it obeys a request.
    struct Request {
        enum class Kind : std::uint8_t {
            minimize,
            deminimize,
            // The window becomes its application's focused and main window.
            focus,
            // The window comes in front of every other window.
            raise,
            // The application becomes the frontmost one (shown again if hidden) and its focused
            // window comes in front of every other window.
            activate,
            // The window closes, with its sheets and the objects attached to it.
            close,
            // The window shows a sheet ("Save changes?") unless it shows one already.
            showSheet,
            // The application quits.
            quit,
        };
        Kind kind = Kind::activate;
        // The process instance, by its serial number, and the window (0 for `activate`).
        std::uint32_t serial = 0;
        std::uint32_t window = 0;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct RequestAnswer {
        AXError error = AXError::success;
        // The time the call takes.
        double seconds = 0;
        // What the application carries out, `delay` seconds after the call; none when it
        // ignores the request or the call failed.
        std::optional<Request> request;
        double delay = 0;
    };
    // Writes carried out: "AXMinimized" (a Boolean) on a window, "AXMain" and "AXFocused" true on
    // a window, "AXFocusedWindow" (one of its windows) on an application. Any other write of an
    // attribute the element has answers attributeUnsupported; a write of an attribute that is
    // not settable (isAttributeSettable) or of a value of the wrong kind answers illegalArgument.
    // The attribute's override answers with its error and adds its delay.
    RequestAnswer setAttributeValue(const AXElement& element, std::string_view attribute,
                                    const AXValue& value);
    // "AXRaise" on a window, and "AXPress" on a window's close button (see CloseButtonSpec: it
    // answers as scripted and, enabled and answering success or cannotComplete, does what it
    // does at once); other actions answer actionUnsupported. An override keyed by the action's
    // name answers with its error and adds its delay.
    RequestAnswer performAction(const AXElement& element, std::string_view action);
    // Carries a request out now; false when its process or window is gone.
    bool carryOut(const Request& request);

    // The permission: the scene's `accessibilityTrusted`, which event taps obey too. A grant or
    // a revocation is a change.
    bool setAccessibilityTrusted(bool trusted);
    // The application asks whether it is trusted; with `prompt` while it is not, the system
    // shows its prompt (recorded). Answers the trust.
    bool checkAccessibilityTrust(bool prompt);

    // The default messaging timeout of an element without one of its own.
    static constexpr double defaultMessagingTimeout = 6.0;
    // What building an element from a remote token takes: the lookup is local, but never free,
    // so a walk over token numbers always moves the clock on.
    static constexpr double remoteTokenSeconds = 20e-6;

    // ==== Accessibility observers and the notifications changes post (DesktopObservers.cpp)
    //
    // Focus is derived from the stacking order: an application's focused window is its
    // frontmost listed window with the role "AXWindow" that is not minimized, and its main
    // window the frontmost such window that is not floating. Each change posts, in this order:
    // "AXWindowCreated" (on the application element, about the new window),
    // "AXUIElementDestroyed" (on the window element; also for the old object of a replaced
    // element), "AXTitleChanged", "AXWindowMiniaturized", "AXWindowDeminiaturized",
    // "AXWindowMoved", "AXWindowResized", then "AXFocusedWindowChanged" and
    // "AXMainWindowChanged" (about the new window, or the application element when there is
    // none), "AXApplicationHidden", "AXApplicationShown", "AXApplicationDeactivated" and
    // "AXApplicationActivated". An observer hears a notification when it is subscribed to it
    // on the element it is posted on or on the element's application element, once. The
    // workspace posts launch, terminate, hide, unhide, activate (of the new frontmost
    // application), a change of any display's current Space and a change of the display
    // options (reduce transparency).

    // Observers: see Accessibility. Creation is local to this process and takes no time.
    AXError createObserver(std::int32_t pid, AXObserverCallback callback, AXObserver& observer);
    Answer addNotification(const AXObserver& observer, const AXElement& element,
                           std::string_view notification, void* refcon);
    Answer removeNotification(const AXObserver& observer, const AXElement& element,
                              std::string_view notification);
    void addObserverToRunLoop(const AXObserver& observer, Executor& loop);
    void removeObserverFromRunLoop(const AXObserver& observer, Executor& loop);
    // For tests: the notifications some live observer is subscribed to on `element`, sorted
    // (one name per subscription), and the observers of `pid` that live.
    std::vector<std::string> subscriptions(const AXElement& element) const;
    std::size_t observerCount(std::int32_t pid) const;

    // ==== Window server (DesktopWindowServer.cpp)

    std::optional<PropertyValue> windowList(std::uint32_t options, std::uint32_t relativeTo);
    std::int32_t connection() const { return connectionID; }
    std::optional<PropertyValue> spacesForWindows(std::int32_t connection, std::int32_t mask,
                                                  std::span<const std::uint32_t> windows);
    std::optional<PropertyValue> managedDisplaySpaces(std::int32_t connection);
    std::optional<std::vector<WindowQueryRow>> windowQuery(std::int32_t connection,
                                                           std::span<const std::uint32_t> windows,
                                                           std::int32_t count);
    OSStatus processForPID(std::int32_t pid, ProcessSerialNumber& process) const;

    // A Space switch the window server has started: `display` comes to `space` once `delay`
    // seconds have passed (setCurrentSpace then lands it).
    struct SpaceSwitch {
        std::uint32_t display = 0;
        std::uint64_t space = 0;
        double delay = 0;
        friend bool operator==(const SpaceSwitch&, const SpaceSwitch&) = default;
    };
    struct FrontProcessAnswer {
        CGError error = 0;
        std::optional<SpaceSwitch> spaceSwitch;
    };
    // Makes the process the frontmost application (shown again if it was hidden) and brings
    // `window`, one of its windows or 0 for none, in front of every other window. A window on
    // Spaces of which no display shows one needs a Space switch, which the caller lands after
    // its delay. An unknown process or a window of another process changes nothing.
    FrontProcessAnswer setFrontProcess(const ProcessSerialNumber& process, std::uint32_t window,
                                       std::uint32_t options);
    // Makes the process the front process of the Space (see Scene::spaceFrontProcesses).
    CGError spaceSetFrontProcess(std::int32_t connection, std::uint64_t space,
                                 const ProcessSerialNumber& process);
    // "SLPSPostEventRecordTo". The only record the model understands is the 256 bytes that make
    // a window the key window of its process: all zero but 248 (Int32) at offset 4, 1 (Int32)
    // at 8, 1048576.0 (Float64) at 32 and 40, 0x100000 (Int32) at 56 and the window number
    // (UInt32) at 60, all little-endian. That record makes the window, a window of the process,
    // its process's focused and main window, and answers 0. Anything else changes nothing and
    // answers 1001 (illegal argument); without the permission to post events, 1004 (cannot
    // complete).
    CGError postEventRecord(const ProcessSerialNumber& process,
                            std::span<const std::uint8_t> bytes);
    // The key-window record that names `window`.
    static constexpr std::size_t keyWindowRecordSize = 256;
    static std::array<std::uint8_t, keyWindowRecordSize> keyWindowRecord(std::uint32_t window);
    // CGPreflightPostEventAccess.
    bool postEventAccess() const;

    // This process's connection to the simulated window server.
    static constexpr std::int32_t connectionID = 0x2F03;

    // ==== Workspace (DesktopWorkspace.cpp)
    //
    // Besides the running applications: opening URLs and the Login Items settings (recorded;
    // refused while the scene says so), the application's login item, and the machine and its
    // displays going to sleep and waking, which the workspace announces.

    std::vector<RunningApplication> runningApplications() const;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) const;
    std::optional<RunningApplication> frontmostApplication() const;
    // The program's own pid in the model, fixed when the model was made (modelledOwnPid): the
    // real one unless an application of the scene has it. No application ever has it.
    std::int32_t ownPid() const;
    // The workspace's activation of a running application, as a request (see Requests);
    // cannotComplete when no application with `pid` runs.
    RequestAnswer activateApplication(std::int32_t pid);
    // The workspace's request that the running application `pid` quit, as the application
    // answers it (ProcessSpec::quitAnswer): a quit it carries out `quitDelay` seconds later, a
    // sheet it shows at once while it stays (success both), or a refusal (cannotComplete, also
    // when no such application runs).
    RequestAnswer terminateApplication(std::int32_t pid);
    // Opening the application at `path`: the latest running process with that bundle path
    // answers as its ProcessSpec::openAnswer says (as itself; as a new instance, launched now
    // without windows; or with an error), as does a new instance asked for. Asked to come
    // forward, the application that answers gets an activation request. An unknown path
    // answers an error.
    struct OpenResult {
        std::optional<RunningApplication> application;
        std::optional<std::string> error;
        RequestAnswer activation;
    };
    OpenResult openApplication(std::string_view path, OpenConfiguration configuration);
    // Workspace subscriptions, delivered on `mainLoop`: see Workspace.
    WorkspaceObserverToken addWorkspaceObserver(Executor& mainLoop,
                                                WorkspaceNotification notification,
                                                WorkspaceHandler handler);
    void removeWorkspaceObserver(WorkspaceObserverToken token);
    // The accessibility display setting that asks to reduce transparency.
    bool reduceTransparency() const;
    bool openURL(std::string_view url);
    bool openLoginItemsSettings();
    LoginItemStatus loginItemStatus() const;
    // The system's presentation options (PresentationOptions), 0 unless set.
    std::uint64_t presentationOptions() const;
    void setPresentationOptions(std::uint64_t options);
    enum class SleepSource { system, screens };
    // False when nothing changes (already asleep, or already awake).
    bool setAsleep(SleepSource source, bool asleep);

    // What a person sees in front: the frontmost application and its focused window.
    struct FrontWindow {
        std::int32_t pid = 0;
        // The application's name (its bundle identifier when it has none).
        std::string application;
        // Absent for an application without a window that can have focus.
        std::optional<std::uint32_t> window;
        std::string title;
        friend bool operator==(const FrontWindow&, const FrontWindow&) = default;
    };
    // None while no application is frontmost.
    std::optional<FrontWindow> frontWindow() const;

    // ==== Screens (DesktopScreens.cpp)

    std::vector<Screen> screens() const;
    FontMetrics fonts() const;
    // Adds display `id` with `frame` (one Space of its own, the usual menu bar), or moves and
    // resizes it; the application hears that the screen parameters changed. The first display
    // must stay at (0, 0).
    bool setDisplayFrame(std::uint32_t id, SwitcherCore::Rect frame);
    // Unplugs a display other than the first: its windows move to the first display's current
    // Space.
    bool removeDisplay(std::uint32_t id);

    // ==== Interface objects (DesktopInterface.cpp)

    // Records what the application's interface objects did: one of the interface kinds of
    // events (a panel or window on or off screen, an accessibility notification, a menu, the
    // application object).
    void recordInterfaceEvent(EventKind kind, std::string detail);

    // ==== The application (DesktopApplication.cpp)
    //
    // The application's own side of the system: the Apple event that launched it. Its interface
    // objects are SimInterfaceObjects'; what a person does with them is SimApplication's and
    // SimMenus'.

    std::optional<AppleEvent> launchEvent() const;

    // ==== Event input (DesktopEventInput.cpp)
    //
    // Session event taps and the keyboard and pointer state. An event posted to the desktop first
    // changes that state (the flags an event carries become the combined flags; a key-down or
    // key-up sets its key; a flag change toggles its modifier key; a pointer event moves the
    // pointer), then goes to the taps, newest first: each enabled tap on a run loop whose mask
    // holds the type receives it on that run loop, and a tap that swallows it ends its way. What
    // no tap swallows reaches the frontmost application. While secure input is on, key-downs,
    // key-ups and flag changes reach no tap.

    // The facility (any thread). A tap is named by its id; none when not trusted for
    // Accessibility or while taps are refused.
    std::optional<std::uint64_t> createEventTap(std::uint64_t mask, EventTapCallback callback);
    void removeEventTap(std::uint64_t tap);
    void addEventTapToRunLoop(std::uint64_t tap, RunLoop& loop);
    void removeEventTapFromRunLoop(std::uint64_t tap);
    void setEventTapEnabled(std::uint64_t tap, bool enabled);
    bool eventTapEnabled(std::uint64_t tap) const;
    bool eventTapValid(std::uint64_t tap) const;
    std::uint64_t flagsState() const;
    bool keyState(std::uint16_t keyCode) const;
    bool secureInput() const;
    double keyRepeatDelay() const;
    double keyRepeatInterval() const;
    SwitcherCore::Point pointerLocation() const;
    // The stamp (uptime nanoseconds) of the last event posted, 0 before the first.
    std::uint64_t lastInputEventTime() const;
    // The buttons held: a button's down event sets its bit, its up event clears it.
    std::uint32_t pressedMouseButtons() const;

    // ---- Knobs and the event source (tests and scripts; any thread).

    struct EventTapInfo {
        std::uint64_t id = 0;
        std::uint64_t mask = 0;
        bool enabled = false;
        bool valid = false;
        bool onRunLoop = false;
    };
    // The live taps, oldest first.
    std::vector<EventTapInfo> eventTaps() const;
    // While set, creating a tap fails although the process is trusted.
    void refuseEventTaps(bool refuse);
    // The system switches the tap off and tells its callback why: `notice` is
    // EventType::tapDisabledByTimeout or EventType::tapDisabledByUserInput.
    void disableEventTap(std::uint64_t tap, std::uint32_t notice);
    // The tap's port dies: it stays off and receives nothing.
    void invalidateEventTap(std::uint64_t tap);
    void setSecureInput(bool on);
    // Any values, not-finite ones included: the system reports what it has.
    void setKeyRepeat(double delay, double interval);

    enum class InputRoute {
        taps, // to the taps, then to the frontmost application
        lost, // the state changes, but no tap and no application sees the event
    };
    void postInputEvent(const InputEvent& event, InputRoute route = InputRoute::taps);
    // When a flag change reaches the combined flags: as it is posted (before any tap sees it,
    // the default) or once its way through the taps has ended (after).
    enum class ModifierStateTiming { beforeTaps, afterTaps };
    void setModifierStateTiming(ModifierStateTiming timing);
    // Silent changes of the state, without any event.
    void setModifierFlags(std::uint64_t flags);
    void setKeyDown(std::uint16_t keyCode, bool down);
    void setPointerLocation(SwitcherCore::Point location);
    void setPressedMouseButtons(std::uint32_t buttons);

    // ---- This program's own application, as its interface objects tell it (any thread).
    //
    // The application is active from its activation until it hides or terminates, or until an
    // application of the scene is brought to the front. While it is active it is the frontmost
    // application for the keyboard: the key-downs, key-ups and flag changes that no tap swallows
    // and no hot key takes go to its receiver, on the executor given, and to no process of the
    // scene. The receiver set last takes them; a receiver is named by its id.
    using KeyReceiver = std::function<void(const InputEvent&)>;
    std::uint64_t setApplicationKeyReceiver(Executor& mainLoop, KeyReceiver receiver);
    void removeApplicationKeyReceiver(std::uint64_t receiver);
    void setApplicationActive(bool active);

    // ==== Screen capture (DesktopScreenCapture.cpp)
    //
    // The shareable content lists the windows whose capture is `shareable`, front to back,
    // those of a layer below 0 (the desktop's own) left out when asked, and only those on
    // screen when asked. A capture draws the window's pixel pattern (PixelPattern.h) at the
    // asked size plus the window's image delta, as the window is when the capture completes.
    // Without the permission both fail with `userDeclined`; a capture of a window that is gone
    // or no longer shareable fails with `noCaptureSource`.

    // Changes the capture settings (permission, session, system version, content query).
    bool editScreenCapture(const std::function<void(ScreenCaptureSpec&)>& edit);
    // The application asks to be allowed to capture (recorded): answers the permission.
    bool requestCaptureAccess();
    // Locks or unlocks the screen: the session dictionary says so (a session without one
    // gets one on the console).
    bool setScreenLocked(bool locked);

    bool capturePermitted() const;
    std::optional<PropertyValue> sessionDictionary() const;
    std::int64_t systemVersion() const;

    // A shareable-content query starts: how long until it answers.
    double requestShareableContent(bool onScreenWindowsOnly);
    // Its answer, as the desktop is when it answers.
    struct ContentAnswer {
        std::optional<ShareableContent> content;
        std::optional<CaptureError> error;
    };
    ContentAnswer shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) const;
    // A filter of `window`: its listed frame's size plus the window's content delta.
    ContentFilter windowFilter(const ShareableWindow& window) const;
    // A capture of `window` at `width` × `height` pixels starts, as a screenshot or through a
    // stream: how long until it completes (+infinity: never, the capture hangs).
    double requestCapture(std::uint32_t window, std::int64_t width, std::int64_t height,
                          bool screenshot);
    struct CaptureAnswer {
        std::shared_ptr<const Image> image;
        std::optional<CaptureError> error;
    };
    CaptureAnswer capture(std::uint32_t window, std::int64_t width, std::int64_t height) const;

    // ==== Hot keys (DesktopHotKeys.cpp)
    //
    // Carbon hot keys and the system's own symbolic hot keys sit after the taps: they see each
    // key event that no tap swallowed, and every key event while secure input hides keys from
    // the taps. A key-down of Tab with exactly Command (Command-Shift) goes to the system's hot
    // key 1 (2) while the hot-key state file (platform/posix/SymbolicHotKeyFile.h) reads it
    // enabled, and that key's key-up follows it. Otherwise a key-down whose key and exact
    // modifiers match a registered hot key presses it (a repeat of a pressed one adds nothing),
    // and the key's key-up releases it. What a hot key takes reaches no application. Presses and
    // releases go to the handlers on the main loop, asked newest first until one handles the
    // event; an event no handler takes is recorded as not handled.

    // The facility. A handler or a registration is named by its id; none when refused.
    std::optional<std::uint64_t> installHotKeyHandler(Executor& mainLoop,
                                                      std::span<const EventTypeSpec> types,
                                                      HotKeyEventHandler handler);
    void removeHotKeyHandler(std::uint64_t handler);
    std::optional<std::uint64_t> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                EventHotKeyID id);
    void unregisterHotKey(std::uint64_t registration);

    // ---- Knobs and inspection (tests and scripts; any thread).

    struct HotKeyInfo {
        std::uint64_t registration = 0;
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
        EventHotKeyID id;
        bool pressed = false;
    };
    // The registered hot keys, oldest first.
    std::vector<HotKeyInfo> hotKeys() const;
    std::size_t hotKeyHandlerCount() const;
    // While set, installing a handler fails.
    void refuseHotKeyHandlers(bool refuse);
    // While set, registering a hot key with this id number fails.
    void refuseHotKeyID(std::uint32_t id, bool refuse);
    // Another application holds the combination: registering it fails as taken.
    void takeHotKeyCombination(std::uint32_t keyCode, std::uint32_t modifiers, bool taken);
    // While set, a modifier change re-fires a held hot key whose modifiers no longer match: it
    // is released at once, while its key stays down; that key's own key-up then releases nothing
    // and reaches the application.
    void setHotKeysRefireOnModifierChange(bool refire);
    // While set, hot keys also see the key events a tap swallowed.
    void setHotKeysSeeSwallowedEvents(bool see);
    // Hands `event` to the handlers as the system would: another application's hot key, say, or
    // an event without its hot-key id.
    void postHotKeyEvent(const HotKeyEvent& event);

    // ==== Memory pressure (DesktopMemoryPressure.cpp)
    //
    // The system's memory-pressure sources: each hears the events of its mask, on its executor;
    // events that arrive before its handler runs merge into one set.

    // The facility (any thread). A source is named by its id.
    std::uint64_t addMemoryPressureSource(Executor& queue, std::uint32_t mask,
                                          MemoryPressureHandler handler);
    void removeMemoryPressureSource(std::uint64_t source);
    // The system reports `events` (MemoryPressureEvent bits): every source whose mask holds
    // some of them hears those. Tests and scripts; any thread.
    void postMemoryPressure(std::uint32_t events);
    // The live sources.
    std::size_t memoryPressureSourceCount() const;

private:
    // ==== The model

    struct ProcessRuntime {
        std::shared_ptr<const Image> icon;
        std::uint32_t serial = 0;
        // Requests the process was asked to carry out so far.
        std::int64_t requests = 0;
    };
    // The object an element names, resolved under the lock.
    struct Target {
        // A close button's `window` is the window it closes.
        enum class Kind {
            invalid,
            systemWide,
            application,
            window,
            element,
            closeButton
        } kind = Kind::invalid;
        const ProcessSpec* process = nullptr;
        const WindowSpec* window = nullptr;
        const ElementSpec* element = nullptr;
    };

    // Applies `edit` to a copy of the scene, checks the copy and takes it; then records the
    // event, which the edit may complete, posts the notifications of the change and delivers
    // the events to the listeners.
    bool change(Event event, const std::function<bool(Scene&, Event&)>& edit);
    void record(EventKind kind, std::int32_t pid, std::uint32_t window, std::string detail,
                double timeout = 0);
    void deliver();
    void syncRuntime();
    void forgetTimeouts(const std::function<bool(const AXElement&)>& dead);

    // Where an interface object of the scene is: a window or an element, by index.
    struct ObjectPlace {
        bool window = true;
        std::size_t index = 0;
    };
    // An object of a process: (pid, object number) or (pid, remote number).
    using ObjectKey = std::pair<std::int32_t, std::uint64_t>;
    struct ObjectKeyHash {
        std::size_t operator()(const ObjectKey& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.second * 0x9E3779B97F4A7C15ULL ^
                                              static_cast<std::uint32_t>(key.first));
        }
    };
    // Rebuilds the indexes below from the scene, after every change.
    void reindex();

    // Lookups under the lock, through the indexes.
    Target resolve(const AXElement& element) const;
    std::optional<std::size_t> runningIndex(std::int32_t pid) const;
    std::optional<std::size_t> runningIndex(const ProcessSerialNumber& process) const;
    const ProcessSpec* liveProcess(std::int32_t pid) const;
    const WindowSpec* findWindow(std::uint32_t number) const;
    // The windows of `pid`, front to back, as indexes in scene_.windows.
    std::span<const std::size_t> windowsOf(std::int32_t pid) const;
    AXElement currentElement(ObjectPlace place) const;
    // The current element of an object of a running process; nothing when it is gone.
    std::optional<AXElement> objectElement(const ObjectReference& reference) const;
    bool onVisibleSpace(const WindowSpec& window) const;
    bool isListed(const WindowSpec& window) const;
    bool isOnScreen(const WindowSpec& window) const;
    // Under the lock: counts a request to the running process at `index` and fills in whether
    // and when it carries the request out.
    void answerRequest(std::size_t index, Request request, RequestAnswer& answer);
    std::vector<AXElement> listedWindows(std::int32_t pid) const;
    // The application's focused (or main) window (see focusedIn).
    const WindowSpec* focusedWindow(std::int32_t pid, bool main) const;
    double timeoutLocked(const AXElement& element) const;
    // Counts one facility call (callCount).
    void served() const { calls_.fetch_add(1, std::memory_order_relaxed); }

    // ==== Accessibility

    AXError deriveWindowAttribute(const WindowSpec& window, std::string_view attribute,
                                  AXValue& value) const;
    AXError deriveApplicationAttribute(const ProcessSpec& process, std::string_view attribute,
                                       AXValue& value) const;
    // One message about `attribute` to a live target: the override that answers it, if any, and
    // the time it takes, or that it runs out of time (a hung or too slow process).
    struct Message {
        const AttributeOverride* override = nullptr;
        double delay = 0;
        double timeout = 0;
        bool timedOut = false;
    };
    Message message(const Target& target, const AXElement& element,
                    std::string_view attribute) const;
    // The first steps of a write or an action, under the lock: the call is logged with the
    // messaging timeout it has, then a target that is gone, the system-wide element, a message
    // that runs out of time or an override's error answers it. Nothing then, with `answer`
    // filled in; otherwise the target the request reached and its override.
    struct Reached {
        Target target;
        const AttributeOverride* override = nullptr;
    };
    std::optional<Reached> reach(const AXElement& element, EventKind kind, std::string_view name,
                                 RequestAnswer& answer);
    // Whether a client may write `attribute` of a window or an application: the override's
    // answer, else the model's.
    bool isSettable(const Target& target, const AttributeOverride* override,
                    std::string_view attribute) const;

    // ==== Observers, notifications and their delivery

    class ObserverHandle;

    // A notification waiting for the executor that delivers it: for an observer (`target` is
    // its id) or a workspace subscription.
    struct Delivery {
        std::uint64_t target = 0;
        bool workspace = false;
        AXElement element{};
        std::string notification;
        void* refcon = nullptr;
        WorkspaceEvent event{};
    };
    // The deliveries of one executor, in the order of the changes that posted them, and the
    // source that wakes the executor to run them.
    struct Channel {
        Executor* executor = nullptr;
        Source source;
        std::deque<Delivery> queue;
        std::size_t users = 0;
    };
    struct Subscription {
        AXElement element;
        std::string notification;
        void* refcon = nullptr;
    };
    struct ObserverRecord {
        std::int32_t pid = 0;
        std::size_t process = 0; // index in scene_.processes
        std::weak_ptr<AXObserverObject> handle;
        std::shared_ptr<const AXObserverCallback> callback;
        std::shared_ptr<Channel> channel;
        std::vector<Subscription> subscriptions;
    };
    struct WorkspaceSubscription {
        WorkspaceNotification notification = WorkspaceNotification::didLaunchApplication;
        std::shared_ptr<const WorkspaceHandler> handler;
        std::shared_ptr<Channel> channel;
    };

    // Queues the notifications of the change from `before` to the current scene, and ends the
    // subscriptions of objects that are gone. The channels that got deliveries are added to
    // `woken`, for the caller to signal once it has released the lock.
    void post(const Scene& before, std::vector<std::shared_ptr<Channel>>& woken);
    std::shared_ptr<Channel> joinChannel(Executor& executor);
    // Ends one user's (an observer's or a workspace subscription's) use of a channel; the last
    // user ends the channel. What is dropped goes after the caller releases the lock.
    void leaveChannel(std::shared_ptr<Channel>& channel, std::uint64_t target, bool workspace,
                      std::vector<std::shared_ptr<Channel>>& dropped);
    void drain(const std::shared_ptr<Channel>& channel);
    void dropObserver(std::uint64_t id);
    static std::uint64_t id(const AXObserver& observer);
    ObserverRecord* observerRecord(const AXObserver& observer);
    bool postsNotification(const Target& target, std::string_view notification) const;

    // ==== Event input

    struct TapDelivery {
        InputEvent event;
        // A disabled-tap notice: for this tap only, never passed on.
        bool notice = false;
        // The event changes the state once its way ends.
        bool changesStateAtEnd = false;
    };
    struct EventTapRecord {
        std::uint64_t id = 0;
        std::uint64_t mask = 0;
        std::shared_ptr<const EventTapCallback> callback;
        bool enabled = true;
        bool valid = true;
        // The tap's source on its run loop; empty while on none.
        Source source;
        std::deque<TapDelivery> queue;
    };
    EventTapRecord* eventTapRecord(std::uint64_t tap);
    const EventTapRecord* eventTapRecord(std::uint64_t tap) const;
    // Hands `event` to the newest tap older than `before` that takes it, or, when none does,
    // to the frontmost application.
    void routeInputEventLocked(const TapDelivery& delivery, std::uint64_t before);
    void applyInputEventLocked(const InputEvent& event);
    // Runs the deliveries queued for a tap (on its run loop).
    void drainEventTap(std::uint64_t tap);
    // Hands the queued key events to the application's receiver (on its executor).
    void drainApplicationKeys();

    // ==== Hot keys

    struct HotKeyHandlerRecord {
        std::uint64_t id = 0;
        std::vector<EventTypeSpec> types;
        std::shared_ptr<const HotKeyEventHandler> handler;
    };
    // Whether a hot key takes the key event `event`, which then reaches no application.
    bool hotKeysTakeLocked(const InputEvent& event);
    // Re-fires the held hot keys after a modifier change (setHotKeysRefireOnModifierChange).
    void refireHeldHotKeysLocked(const InputEvent& event);
    bool systemHotKeyEnabledLocked(std::int32_t hotKey);
    void queueHotKeyEventLocked(const HotKeyInfo& hotKey, std::uint32_t kind, double time);
    // Asks the handlers about the queued events (on the main loop).
    void drainHotKeyEvents();

    // ==== Memory pressure

    struct MemoryPressureRecord {
        std::uint64_t id = 0;
        std::uint32_t mask = 0;
        // The events its handler has not taken yet; the source's handler takes them all.
        std::shared_ptr<std::atomic<std::uint32_t>> events;
        Source source;
    };

    // ==== Workspace

    RunningApplication describe(std::size_t index) const;

    // ==== State, guarded by `mutex_`

    mutable std::mutex mutex_;
    Scene scene_;
    // The scene before the last change; the next change's working copy (see change()).
    Scene previous_;
    std::vector<ProcessRuntime> runtime_; // parallel to scene_.processes
    std::uint32_t nextSerial_ = 0x1000;
    // Indexes into scene_, rebuilt after every change.
    std::unordered_map<std::int32_t, std::size_t> running_;  // by pid
    std::unordered_map<std::uint32_t, std::size_t> serials_; // running ones, by serial number
    std::unordered_map<std::uint32_t, std::size_t> windowNumbers_;
    std::unordered_map<std::int32_t, std::vector<std::size_t>> windowsOf_;
    std::unordered_map<ObjectKey, ObjectPlace, ObjectKeyHash> objects_;
    std::unordered_map<ObjectKey, ObjectPlace, ObjectKeyHash> remoteObjects_;
    std::unordered_map<AXElement, double> timeouts_;
    double globalTimeout_ = defaultMessagingTimeout;

    mutable std::atomic<std::uint64_t> calls_{0};

    std::deque<Event> log_;
    std::uint64_t sequence_ = 0;
    std::array<std::uint64_t, eventKindCount> counts_{};

    std::vector<Event> pending_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners_;
    std::uint64_t nextListener_ = 1;
    std::mutex deliveryMutex_;
    std::atomic<std::thread::id> deliverer_{};

    std::map<std::uint64_t, ObserverRecord> observers_;
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, WorkspaceSubscription> workspaceObservers_;
    std::uint64_t nextWorkspaceObserver_ = 1;
    std::vector<std::shared_ptr<Channel>> channels_;

    std::vector<EventTapRecord> eventTapRecords_; // oldest first
    std::uint64_t nextEventTap_ = 1;
    bool refuseEventTaps_ = false;
    std::uint64_t modifierFlags_ = 0;
    std::array<bool, 128> keysDown_{};
    SwitcherCore::Point pointerLocation_{0, 0};
    std::uint64_t lastInputEventTime_ = 0;
    std::uint32_t mouseButtons_ = 0;
    std::uint64_t presentationOptions_ = 0;
    bool secureInput_ = false;
    double keyRepeatDelay_ = 0.5;
    double keyRepeatInterval_ = 1.0 / 12;
    ModifierStateTiming modifierStateTiming_ = ModifierStateTiming::beforeTaps;
    bool applicationActive_ = false;
    std::uint64_t applicationKeyReceiverId_ = 0;
    std::shared_ptr<const KeyReceiver> applicationKeyReceiver_;
    // Wakes the receiver's executor for the queued key events.
    Source applicationKeySource_;
    std::deque<InputEvent> applicationKeys_;

    std::vector<HotKeyHandlerRecord> hotKeyHandlers_; // oldest first
    std::vector<HotKeyInfo> hotKeyRecords_;           // oldest first
    // Wakes the main loop of the handlers for the queued events, while a handler is installed.
    Source hotKeySource_;
    std::deque<HotKeyEvent> hotKeyQueue_;
    std::uint64_t nextHotKeyHandler_ = 1;
    std::uint64_t nextHotKey_ = 1;
    // Keys whose key-down the system's own hot key took, until their key-up.
    std::array<bool, 128> systemHotKeyKeys_{};
    std::vector<std::uint32_t> refusedHotKeyIDs_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> takenHotKeyCombinations_;
    bool refuseHotKeyHandlers_ = false;
    bool hotKeysRefire_ = false;
    bool hotKeysSeeSwallowed_ = false;

    std::vector<MemoryPressureRecord> memoryPressureSources_;
    std::uint64_t nextMemoryPressureSource_ = 1;
};

} // namespace platform::sim
