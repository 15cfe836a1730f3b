#pragma once

// The description of a simulated desktop: displays and their Spaces, processes, their windows
// and other interface objects, font metrics, and the faults the system shows (missing private
// functions, an absent window list, loosely typed list entries, slow or failing Accessibility
// reads). A scene is plain data. Tests build one in code with SceneBuilder, the program reads
// one from a scene file through the same builder, and the serializer writes one back in the
// same schema; the live model (Desktop) keeps its state as a scene.
//
// Coordinates: display and window frames are global, origin at the top left of the first
// display, y growing downwards (the coordinates of the window list and of Accessibility).

#include "core/Geometry.h"
#include "platform/Accessibility.h"
#include "platform/FourCharCode.h"
#include "platform/PropertyValue.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"
#include "platform/interface/AppleEvent.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

// How one attribute of one object misbehaves. With an error the read fails with it; otherwise
// with a value the read answers that value instead of the model's. The delay is added to the
// object's message time of the read and of the settable query (one that outlasts the timeout
// fails). `settable` replaces the model's answer to the settable query, and `settableError`
// makes that query fail.
struct AttributeOverride {
    std::optional<AXError> error{};
    std::optional<AXValue> value{};
    double delay = 0;
    std::optional<bool> settable{};
    std::optional<AXError> settableError{};
    friend bool operator==(const AttributeOverride&, const AttributeOverride&) = default;
};

// Keyed by attribute name. The key "_AXUIElementGetWindow" governs the private window-number
// read of the object.
using AttributeOverrides = std::map<std::string, AttributeOverride, std::less<>>;

struct DisplaySpec {
    std::uint32_t id = 0;
    SwitcherCore::Rect frame{};
    // The part not covered by the menu bar and the Dock.
    SwitcherCore::Rect visibleFrame{};
    // The device description's "NSScreenNumber" as the screen reports it; absent when the
    // description lacks the entry.
    std::optional<PropertyValue> screenNumber{};
    double backingScale = 2;
    // Its Spaces in order, and the one it shows.
    std::vector<std::uint64_t> spaces{};
    std::uint64_t currentSpace = 0;
    friend bool operator==(const DisplaySpec&, const DisplaySpec&) = default;
};

struct FontMetrics {
    double systemFontSize = 13;
    // Default line height over font size, per FontWeight (regular, medium, semibold, bold).
    std::array<double, 4> lineHeightRatio{1.2, 1.2, 1.2, 1.2};
    // The width of one character over font size, per FontWeight: a line of text is as wide as
    // its code points times the size times this ratio.
    std::array<double, 4> textWidthRatio{0.55, 0.57, 0.59, 0.61};
    friend bool operator==(const FontMetrics&, const FontMetrics&) = default;
};

// An interface object named by its process and object number, whichever generation it has now.
struct ObjectReference {
    std::int32_t pid = 0;
    std::uint64_t object = 0;
    friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
};

// How an application answers the workspace opening it again: as itself, as another instance
// of itself, or with an error.
enum class OpenAnswer : std::uint8_t { itself, newInstance, error };
// How an application answers the workspace's request to terminate: it quits, refuses, or asks
// to save its changes (it stays and shows a sheet on its front window).
enum class QuitAnswer : std::uint8_t { quits, refuses, asksToSave };
// What pressing a window's close button does.
enum class CloseAction : std::uint8_t { closes, showsSheet, minimizes, nothing };

struct ProcessSpec {
    std::int32_t pid = 0;
    std::optional<double> launchDate{}; // seconds since 1970
    std::optional<std::string> name{};
    std::optional<std::string> bundleIdentifier{};
    std::optional<std::string> icon{}; // the name of its icon; absent: no icon
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    bool terminated = false;
    // Accessibility behaviour: the time every message to the application takes, and an
    // application that answers none (each message takes its whole timeout and fails).
    double messageDelay = 0;
    bool hung = false;
    // Reads of its application element.
    AttributeOverrides attributes{};
    // Creating an Accessibility observer for it fails with this error.
    std::optional<AXError> observerError{};
    // Notifications that none of its elements posts (subscribing answers "unsupported").
    std::vector<std::string> unsupportedNotifications{};
    // Every read of the running application gives a new icon object (the same name), the way
    // some applications hand out a fresh image each time.
    bool newIconEachRead = false;
    // The element with keyboard focus ("AXFocusedUIElement"): a window or another interface
    // object, which may belong to another process (a view another process draws). Absent, or
    // naming an object that is gone: its focused window.
    std::optional<ObjectReference> focusedElement{};
    // How it answers the requests that change what it shows: the Accessibility writes of
    // "AXMinimized", "AXMain", "AXFocused" and "AXFocusedWindow", the action "AXRaise", and its
    // activation by the workspace. It ignores the first `ignoredRequests` of them (each call
    // succeeds and changes nothing), then carries each out `requestDelay` seconds after the
    // call (0: at once).
    std::int64_t ignoredRequests = 0;
    double requestDelay = 0;
    // Where the application lives (the running application's bundle location); absent: none.
    std::optional<std::string> bundlePath{};
    // Opened again by the workspace, it answers as itself (and, asked to, comes forward as an
    // activation request would), as a new instance, or with an error.
    OpenAnswer openAnswer = OpenAnswer::itself;
    // Asked to terminate, it quits `quitDelay` seconds later, refuses, or asks to save.
    QuitAnswer quitAnswer = QuitAnswer::quits;
    double quitDelay = 0;
    friend bool operator==(const ProcessSpec&, const ProcessSpec&) = default;
};

// How a window fares in screen captures.
struct WindowCaptureSpec {
    // Listed in the shareable content.
    bool shareable = true;
    // The capture filter's content rectangle is the frame's size plus this (points).
    double contentWidthDelta = 0;
    double contentHeightDelta = 0;
    // A captured image is the asked size plus this (pixels).
    std::int64_t imageWidthDelta = 0;
    std::int64_t imageHeightDelta = 0;
    // A capture takes this many seconds; a hung one never completes; with an error it fails
    // with that code.
    double delay = 0;
    bool hung = false;
    std::optional<std::int64_t> error{};
    friend bool operator==(const WindowCaptureSpec&, const WindowCaptureSpec&) = default;
};

// A window's close button, an interface object of the window ("AXCloseButton", role "AXButton",
// subrole "AXCloseButton") that lives and is replaced with it.
struct CloseButtonSpec {
    bool present = true;
    // "AXEnabled". A disabled button does nothing when pressed.
    bool enabled = true;
    CloseAction action = CloseAction::closes;
    // What "AXPress" answers: success, cannotComplete (the press went through all the same) or
    // another error (it did nothing).
    AXError pressAnswer = AXError::success;
    friend bool operator==(const CloseButtonSpec&, const CloseButtonSpec&) = default;
};

struct WindowSpec {
    std::uint32_t number = 0; // window-server number, unique, not 0
    std::int32_t owner = 0;   // pid of a running process
    std::string title{};
    SwitcherCore::Rect frame{};
    std::int32_t layer = 0;
    double alpha = 1;
    bool minimized = false;
    bool fullScreen = false;
    std::vector<std::uint64_t> spaces{}; // the Spaces it belongs to; empty: none
    std::string role = "AXWindow";
    std::string subrole = "AXStandardWindow";
    std::uint32_t parent = 0; // the window it is attached to (a sheet's host), 0 for none
    // Listed in the application's "AXWindows". Absent: a window without parent that is
    // minimized or on a Space some display shows.
    std::optional<bool> listed{};
    // On screen in the window list. Absent: not minimized, its application not hidden, and on
    // a Space some display shows.
    std::optional<bool> onScreen{};
    // Its Accessibility object; replacing the object raises the generation.
    std::uint64_t object = 0;
    std::uint64_t generation = 1;
    // The element number by which a remote token names the window; absent: none does.
    std::optional<std::uint64_t> remoteNumber{};
    AttributeOverrides attributes{};
    // Notifications this window does not post (subscribing answers "unsupported").
    std::vector<std::string> unsupportedNotifications{};
    // Its window-list entry, loosely typed: entries set (added or replaced) and keys removed.
    PropertyDictionary listEntry{};
    std::vector<std::string> listEntryRemoved{};
    WindowCaptureSpec capture{};
    CloseButtonSpec closeButton{};
    friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// An interface object that is not a window (a group, a button, a menu), reachable by remote
// token. Its private window-number read answers `windowNumber`.
struct ElementSpec {
    std::int32_t owner = 0;
    std::uint64_t object = 0;
    std::uint64_t generation = 1;
    std::optional<std::uint64_t> remoteNumber{};
    std::string role = "AXGroup";
    std::string subrole{};
    std::uint32_t windowNumber = 0;
    AttributeOverrides attributes{};
    // The window it is attached to, one of that window's "AXChildren" after its sheets; 0: none.
    std::uint32_t parentWindow = 0;
    friend bool operator==(const ElementSpec&, const ElementSpec&) = default;
};

// Screen capture as the system allows and answers it.
struct ScreenCaptureSpec {
    // The Screen Recording permission.
    bool permitted = true;
    // The current session's dictionary; absent: there is none. By default the session is on
    // the console and the screen is not locked.
    std::optional<PropertyValue> session =
        PropertyValue(PropertyDictionary{{std::string(SessionKey::onConsole), true}});
    // The operating system's major version.
    std::int64_t systemVersion = 15;
    // The shareable-content query takes this many seconds, and fails with the error, or
    // answers neither content nor error when `contentMissing`.
    double contentDelay = 0;
    std::optional<std::int64_t> contentError{};
    bool contentMissing = false;
    friend bool operator==(const ScreenCaptureSpec&, const ScreenCaptureSpec&) = default;
};

struct Scene {
    std::vector<DisplaySpec> displays{};  // the one with the menu bar first
    std::vector<ProcessSpec> processes{}; // in launch order; a terminated one may share its pid
    std::vector<WindowSpec> windows{};    // stacking order, front first
    std::vector<ElementSpec> elements{};
    FontMetrics fonts{};
    // Private functions the system lacks, by symbol name.
    std::vector<std::string> missingSymbols{};
    bool windowListAvailable = true;
    // Raw entries appended to every full window list (entries of any type or shape).
    PropertyArray extraListEntries{};
    // Whether the private window query answers (its functions may exist and still fail).
    bool windowQueryAvailable = true;
    // The pid of the frontmost application, a running process; absent: none.
    std::optional<std::int32_t> frontmost{};
    // The program's own pid in the model, as the workspace reports it: never an application's.
    // 0: chosen when the model is made (modelledOwnPid).
    std::int32_t ownPid = 0;
    // Reads of the system-wide element ("AXFocusedApplication" and the rest).
    AttributeOverrides systemWideAttributes{};
    // Bringing a process forward with a window on a Space no display shows switches a display
    // to that Space; the switch lands this many seconds after the request (0: at once).
    double spaceSwitchDelay = 0.3;
    // The front process of each Space, by Space id: the running process that becomes the
    // frontmost application when a display switches to that Space. A display that leaves a
    // Space leaves the frontmost application there as its front process.
    std::map<std::uint64_t, std::int32_t> spaceFrontProcesses{};
    // The accessibility display setting that asks applications to reduce transparency.
    bool reduceTransparency = false;
    // The application is trusted for Accessibility (the permission); without it no event tap
    // can be created.
    bool accessibilityTrusted = true;
    ScreenCaptureSpec screenCapture{};
    // Whether this process may post events to other processes; without it a posted event
    // record changes nothing.
    bool postEventAccess = true;
    // The error every private front-process request fails with, changing nothing; absent: the
    // requests work.
    std::optional<std::int32_t> frontProcessError{};
    // The Apple event that launches the application; absent: it is started without one. By
    // default a person opened it (an open-application event without a launch reason).
    std::optional<AppleEvent> launchEvent =
        AppleEvent{fourCharCode("aevt"), fourCharCode("oapp"), {}};
    // The status of the application's login item.
    LoginItemStatus loginItemStatus = LoginItemStatus::notRegistered;
    // The system refuses to open URLs (and the Login Items settings).
    bool openURLRefused = false;
    // The machine sleeps; the displays sleep.
    bool systemAsleep = false;
    bool screensAsleep = false;
    friend bool operator==(const Scene&, const Scene&) = default;
};

// How many arrays and dictionaries may lie within one another: in a scene's values, as in the
// JSON files the simulation reads. Deeper ones are refused, so that no reader, copy or
// destructor of a value recurses without bound.
inline constexpr int nestingLimit = 64;

// The first problem of a scene, or nothing when it is valid: ids unique and not 0, every
// reference resolving, every number finite and in range, no value nested too deeply.
std::optional<std::string> validateScene(const Scene& scene);

// The program's own pid in a model of `scene`, which no application of the scene has: the
// scene's `ownPid` when it gives one; otherwise `realPid`, the pid the program really runs as,
// when no application has it; otherwise the lowest pid that none has.
std::int32_t modelledOwnPid(const Scene& scene, std::int32_t realPid);

// The pid of a process launched into `scene`: one above the highest pid it has seen, passing over
// the own pid; once the pids above are spent, the lowest that neither a process nor the program
// has.
std::int32_t nextLaunchPid(const Scene& scene);

// Object numbers of the elements that are not interface objects of their own.
inline constexpr std::uint64_t applicationObject = 1;
inline constexpr std::uint64_t systemWideObject = 2;
// Interface objects are numbered from here.
inline constexpr std::uint64_t firstInterfaceObject = 16;
// A window's close button is the object of its window with this bit set; the bit is never set in
// an interface object's own number.
inline constexpr std::uint64_t closeButtonBit = std::uint64_t{1} << 62;

} // namespace platform::sim
