#pragma once

// The Accessibility interface: elements of other applications' interfaces, their attributes,
// messaging timeouts, and the two private functions the catalog looks up by name.

#include "core/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class RunLoop;

// Result codes of Accessibility calls. Codes not named here pass through unchanged.
enum class AXError : std::int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidElement = -25202,
    invalidObserver = -25203,
    noValue = -25212,
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    cannotComplete = -25204,
    notificationAlreadyRegistered = -25209,
    notificationUnsupported = -25207,
    notificationNotRegistered = -25210,
};

// A handle to one interface object of one process. Copies are cheap; two handles to the same
// object compare equal. When an application replaces the object behind a window (a new
// generation), handles of the old generation turn invalid while the window lives on.
struct AXElement {
    std::int32_t pid = 0;
    std::uint64_t object = 0;
    std::uint64_t generation = 0;

    friend bool operator==(const AXElement&, const AXElement&) = default;
};

// A value of a type the readers do not interpret (a range, a URL, an array of texts, ...).
struct AXOther {
    std::string description;
    friend bool operator==(const AXOther&, const AXOther&) = default;
};

// An attribute value. `std::monostate` is a successful read without a value.
using AXValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, AXElement,
                 std::vector<AXElement>, SwitcherCore::Point, SwitcherCore::Size, AXOther>;

// An Accessibility observer. The facility makes it (Accessibility::createObserver) and is the
// only one that can read it; the application holds it through `AXObserver`.
class AXObserverObject {
public:
    virtual ~AXObserverObject() = default;

protected:
    AXObserverObject() = default;
};

// A handle to one observer. Copies share the observer; two handles compare equal when they name
// the same one, and std::hash works on them. The observer lives as long as a handle does: when
// the last handle goes, its subscriptions end, its source leaves its run loop and no callback of
// it starts again. An empty handle names no observer.
using AXObserver = std::shared_ptr<AXObserverObject>;

// A notification of an observer. It runs on the run loop that holds the observer's source, one
// notification at a time, in the order the changes happened, never while the facility holds a
// lock. `element` is the element the notification is about (the new window for
// "AXWindowCreated", the focused window for "AXFocusedWindowChanged"); `refcon` is the value
// given when the notification was added, which the system never reads (it may be null).
using AXObserverCallback = std::function<void(const AXObserver& observer, const AXElement& element,
                                              std::string_view notification, void* refcon)>;

// Names of the notifications an application posts.
struct AXNotification {
    // On the application element.
    static constexpr std::string_view focusedWindowChanged = "AXFocusedWindowChanged";
    static constexpr std::string_view mainWindowChanged = "AXMainWindowChanged";
    static constexpr std::string_view windowCreated = "AXWindowCreated";
    static constexpr std::string_view applicationActivated = "AXApplicationActivated";
    static constexpr std::string_view applicationDeactivated = "AXApplicationDeactivated";
    static constexpr std::string_view applicationHidden = "AXApplicationHidden";
    static constexpr std::string_view applicationShown = "AXApplicationShown";
    // On a window element (an application element hears them for all its windows).
    static constexpr std::string_view uiElementDestroyed = "AXUIElementDestroyed";
    static constexpr std::string_view titleChanged = "AXTitleChanged";
    static constexpr std::string_view windowMiniaturized = "AXWindowMiniaturized";
    static constexpr std::string_view windowDeminiaturized = "AXWindowDeminiaturized";
    static constexpr std::string_view windowMoved = "AXWindowMoved";
    static constexpr std::string_view windowResized = "AXWindowResized";
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // ---- The permission

    // Whether this process is trusted for Accessibility (the user allowed it to control the
    // computer). Without it no event tap can be made.
    virtual bool isProcessTrusted() = 0;
    // The same, and with `prompt` while not trusted the system asks the user once more to allow
    // it (its own prompt, which opens the settings). Answers the trust as it is now.
    virtual bool isProcessTrustedWithOptions(bool prompt) = 0;

    // Reads one attribute. On success `value` holds the value; on failure it is reset.
    // A call may block for up to the element's messaging timeout.
    virtual AXError copyAttributeValue(const AXElement& element, std::string_view attribute,
                                       AXValue& value) = 0;
    // The longest one message to `element` may take. Set on the system-wide element, it is the
    // default for every element without a timeout of its own. Zero restores the default.
    virtual AXError setMessagingTimeout(const AXElement& element, float seconds) = 0;
    // The element of the application with `pid`; it exists even when no such process runs
    // (calls through it then fail).
    virtual AXElement createApplication(std::int32_t pid) = 0;
    virtual AXElement systemWide() = 0;
    // The process that owns `element`.
    virtual AXError elementPid(const AXElement& element, std::int32_t& pid) = 0;
    // Whether `attribute` of `element` can be written. On failure `settable` is false. A call
    // may block for up to the element's messaging timeout.
    virtual AXError isAttributeSettable(const AXElement& element, std::string_view attribute,
                                        bool& settable) = 0;
    // Writes one attribute ("AXMain" true, "AXMinimized" false, the application's
    // "AXFocusedWindow", ...). Success says the application took the message, not that it
    // carried the change out: it may do so later, or not at all. A call may block for up to the
    // element's messaging timeout.
    virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                                      const AXValue& value) = 0;
    // Asks the element to perform an action ("AXRaise", "AXPress"); success as for
    // setAttributeValue. A call may block for up to the element's messaging timeout.
    virtual AXError performAction(const AXElement& element, std::string_view action) = 0;

    // ---- Observers

    // An observer of the process with `pid` that calls `callback`. On failure `observer` is
    // empty. The observer hears nothing until its source is in a run loop.
    virtual AXError createObserver(std::int32_t pid, AXObserverCallback callback,
                                   AXObserver& observer) = 0;
    // Subscribes `observer` to `notification` of `element` (an element of the observer's
    // process). Answers notificationAlreadyRegistered when it is subscribed already,
    // notificationUnsupported when the element does not post it, invalidElement for an element
    // that is gone and invalidObserver for an empty or foreign observer. A call may block for
    // up to the element's messaging timeout.
    virtual AXError addNotification(const AXObserver& observer, const AXElement& element,
                                    std::string_view notification, void* refcon) = 0;
    // Ends that subscription; notificationNotRegistered when there is none.
    virtual AXError removeNotification(const AXObserver& observer, const AXElement& element,
                                       std::string_view notification) = 0;
    // Puts the observer's run-loop source into `loop`, or takes it out again. The source is in
    // at most one loop: adding it to another moves it. Notifications of changes made while the
    // source is in no loop are lost; notifications waiting for delivery when it leaves its loop
    // are dropped (one that already started finishes). Take the source out (or let the
    // observer go) before its loop ends. Any thread.
    virtual void addObserverToRunLoop(const AXObserver& observer, RunLoop& loop) = 0;
    virtual void removeObserverFromRunLoop(const AXObserver& observer, RunLoop& loop) = 0;

    // Private functions, looked up by their symbol names. Each lookup answers an empty function
    // when the symbol is missing; a caller looks a function up once, when it is created, and
    // keeps what it got. A function must not be called after its facility is gone.

    // "_AXUIElementGetWindow": the window-server number of a window element.
    using GetWindowFunction =
        std::function<AXError(const AXElement& element, std::uint32_t& window)>;
    // "_AXUIElementCreateWithRemoteToken": an element built from a remote token, or nothing.
    using CreateWithRemoteTokenFunction =
        std::function<std::optional<AXElement>(std::span<const std::uint8_t> token)>;

    virtual GetWindowFunction lookUpGetWindow() = 0;
    virtual CreateWithRemoteTokenFunction lookUpCreateWithRemoteToken() = 0;
};

// Symbol names of the private functions above.
struct AccessibilitySymbol {
    static constexpr std::string_view getWindow = "_AXUIElementGetWindow";
    static constexpr std::string_view createWithRemoteToken = "_AXUIElementCreateWithRemoteToken";
};

} // namespace platform

template <> struct std::hash<platform::AXElement> {
    std::size_t operator()(const platform::AXElement& e) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(e.pid);
        auto mix = [&h](std::uint64_t v) {
            h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        mix(e.object);
        mix(e.generation);
        return h;
    }
};
