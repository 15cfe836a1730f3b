/*
 * Simulates an accessibility API over a scene model. Desktop answers reads, settability queries,
 * writes, actions, timeout changes and remote-token lookups while holding its mutex, and
 * SimAccessibility forwards each call to it. SimAccessibility then spends the simulated seconds
 * each answer reports on its clock and, for writes and actions, passes the answer to carryOut.
 * Most Desktop entry points resolve the element to a Target and record an event. They then ask
 * message() for the attribute's override and timeout before deriving a value from the scene.
 * message(), reach(), the derive helpers and isSettable read shared scene state, so they run only
 * while mutex_ is held.
 */
#include "platform/sim/DesktopAccessibility.h"

#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <cmath>

namespace platform::sim {

namespace {

// Assembles sizeof(T) bytes, least significant first, in a 64-bit accumulator and then narrows it
// to T. For example, bytes 01 02 00 00 read as uint32 give 0x0201 = 513. The caller must supply at
// least sizeof(T) bytes, and T can be at most 8 bytes wide.
template <typename T> T readLittleEndian(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

// Attributes a client may write, unless the scene says otherwise.
constexpr std::string_view settableWindowAttributes[] = {
    "AXMain", "AXFocused", "AXPosition", "AXSize", "AXMinimized", "AXFullScreen",
};
// Application attributes a client may write; isSettable uses this list only when no override
// decides settability.
constexpr std::string_view settableApplicationAttributes[] = {"AXFrontmost", "AXHidden",
                                                              "AXFocusedWindow"};

} // namespace

// ---- Accessibility

Desktop::Message Desktop::message(const Target& target, const AXElement& element,
                                  std::string_view attribute) const {
    // An empty table, so a close button never picks up overrides from its window's table even
    // though its target carries that window.
    static const AttributeOverrides none;
    // The first match wins: close button, then window, then element, and the process table last.
    const AttributeOverrides& overrides = target.kind == Target::Kind::closeButton ? none
                                          : target.window  ? target.window->attributes
                                          : target.element ? target.element->attributes
                                                           : target.process->attributes;
    Message m;
    if (auto found = overrides.find(attribute); found != overrides.end()) {
        m.override = &found->second;
    }
    // The call times out when the process is hung or the total delay exceeds the timeout. For
    // example, messageDelay 0.5 plus an override delay of 6 gives 6.5, which times out against a
    // timeout of 6. This dereferences target.process, so callers reach this only after ruling out
    // invalid and system-wide targets.
    m.timeout = timeoutLocked(element);
    m.delay = target.process->messageDelay + (m.override ? m.override->delay : 0);
    m.timedOut = target.process->hung || m.delay > m.timeout;
    return m;
}

// Maps an attribute to the WindowSpec field it reads. It returns noValue for an empty subrole or
// an absent close button and attributeUnsupported for any other name, and on either error it
// leaves value untouched.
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
        // Both attributes compare focusedWindow's answer for the owner with this exact spec; the
        // flag picks the main-window variant for AXMain.
        value = focusedWindow(w.owner, attribute == "AXMain") == &w;
    } else if (attribute == "AXChildren") {
        // Sheets and other windows attached to this one, then the other objects attached to it.
        std::vector<AXElement> children;
        // Child windows come first in scene order, followed by scene elements whose parentWindow
        // is this window.
        for (const auto& other : scene_.windows) {
            if (other.parent == w.number) {
                children.push_back(elementOf(other));
            }
        }
        for (const auto& e : scene_.elements) {
            if (e.parentWindow == w.number) {
                children.push_back(AXElement{e.owner, e.object, e.generation});
            }
        }
        value = std::move(children);
    } else if (attribute == "AXCloseButton") {
        if (!w.closeButton.present) {
            return AXError::noValue;
        }
        // A close button has no spec of its own: it is addressed as the window's object with
        // closeButtonBit set, keeping the window's owner and generation.
        value = AXElement{w.owner, w.object | closeButtonBit, w.generation};
    } else if (attribute == "AXParent") {
        // A parent of 0, or a parent number findWindow cannot find, falls back to the owning
        // application element.
        if (const WindowSpec* host = w.parent != 0 ? findWindow(w.parent) : nullptr) {
            value = AXElement{host->owner, host->object, host->generation};
        } else {
            // Generation 0 with applicationObject matches the handle that applicationElement()
            // builds.
            value = AXElement{w.owner, applicationObject, 0};
        }
    } else {
        return AXError::attributeUnsupported;
    }
    return AXError::success;
}

// Derives application attributes from a ProcessSpec and the scene. AXWindows and AXChildren give
// the same list, and unknown names give attributeUnsupported.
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
        const WindowSpec* front = focusedWindow(p.pid, attribute == "AXMainWindow");
        // A process with no focused (or main) window gives noValue rather than an empty element.
        if (front == nullptr) {
            return AXError::noValue;
        }
        value = elementOf(*front);
    } else if (attribute == "AXHidden") {
        value = p.hidden;
    } else if (attribute == "AXFrontmost") {
        // frontmost is optional, so this is false when no process is frontmost.
        value = scene_.frontmost == p.pid;
    } else {
        return AXError::attributeUnsupported;
    }
    return AXError::success;
}

// Reads an attribute. Invalid and system-wide targets are answered first. Other targets go through
// message(), then the override's error, then the override's value, and only then the scene
// derivation. The Answer carries the seconds the call costs.
Desktop::Answer Desktop::copyAttributeValue(const AXElement& element, std::string_view attribute,
                                            AXValue& value) {
    served();
    // The value is reset before any early return, so every failure hands back an empty value.
    value = std::monostate{};
    std::lock_guard lock(mutex_);
    Target target = resolve(element);
    // Targets without a window are recorded with window number 0.
    std::uint32_t number = target.window != nullptr ? target.window->number : 0;
    record(EventKind::attributeRead, element.pid, number, std::string(attribute),
           timeoutLocked(element));

    switch (target.kind) {
    case Target::Kind::invalid:
        // A process that is gone cannot answer; an object that is gone is invalid.
        if (target.process == nullptr && element.object == applicationObject) {
            return {AXError::cannotComplete, 0};
        }
        return {AXError::invalidElement, 0};
    case Target::Kind::systemWide: {
        // System-wide overrides have no process, so only the override's own delay is compared with
        // the timeout. An error takes priority over a value, and an override with neither falls
        // through to the built-in attributes below.
        auto found = scene_.systemWideAttributes.find(attribute);
        if (found != scene_.systemWideAttributes.end()) {
            const AttributeOverride& override = found->second;
            double timeout = timeoutLocked(element);
            if (override.delay > timeout) {
                // A timeout costs the full timeout, not the delay; for example, a delay of 8
                // against a timeout of 6 charges 6 seconds.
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
        // Built-in system-wide answers still charge the matching override's delay, or 0 without
        // one.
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

    // From here the target is an application, window, close button or element, each of which has a
    // process for message() to use.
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
    // This stays attributeUnsupported for element attributes that none of the branches below
    // handle.
    AXError error = AXError::attributeUnsupported;
    switch (target.kind) {
    case Target::Kind::application:
        error = deriveApplicationAttribute(*target.process, attribute, value);
        break;
    case Target::Kind::window:
        error = deriveWindowAttribute(*target.window, attribute, value);
        break;
    // Close buttons answer a fixed set of attributes; AXEnabled comes from the window's close
    // button spec.
    case Target::Kind::closeButton:
        error = AXError::success;
        if (attribute == "AXRole") {
            value = std::string("AXButton");
        } else if (attribute == "AXSubrole") {
            value = std::string("AXCloseButton");
        } else if (attribute == "AXEnabled") {
            value = target.window->closeButton.enabled;
        } else if (attribute == "AXWindow" || attribute == "AXParent") {
            value = elementOf(*target.window);
        } else {
            error = AXError::attributeUnsupported;
        }
        break;
    // AXWindow resolves only when the element's window exists and belongs to the caller's pid;
    // otherwise it is noValue.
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
    // Clears anything a branch wrote, so a failure never returns a partial value.
    if (error != AXError::success) {
        value = std::monostate{};
    }
    return {error, delay};
}

// Non-finite or negative seconds are refused before locking. Zero resets the system-wide timeout
// to defaultMessagingTimeout and erases an element's own entry. A positive value stores an entry
// keyed by the whole element.
AXError Desktop::setMessagingTimeout(const AXElement& element, float seconds) {
    served();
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
    // A stale window or element is refused, but an application handle is accepted even for a
    // process that is not running.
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

// Takes the lock around timeoutLocked, the variant used by callers that already hold mutex_.
double Desktop::messagingTimeout(const AXElement& element) const {
    std::lock_guard lock(mutex_);
    return timeoutLocked(element);
}

// Builds a handle without checking that the process exists.
AXElement Desktop::applicationElement(std::int32_t pid) const {
    return AXElement{pid, applicationObject, 0};
}

// The system-wide element uses pid 0 and systemWideObject.
AXElement Desktop::systemWideElement() const {
    return AXElement{0, systemWideObject, 0};
}

// An application handle answers with its own pid without resolving, so this succeeds for processes
// that are not running. Any other element must resolve, and the system-wide element is refused.
AXError Desktop::elementPid(const AXElement& element, std::int32_t& pid) const {
    served();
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

// Gives the window number behind an element. The read is recorded before validation, and
// application and system-wide targets are illegalArgument. Overrides are looked up under the
// getWindow symbol's name, the same key a table uses for attributes.
Desktop::Answer Desktop::windowNumber(const AXElement& element, std::uint32_t& window) {
    served();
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
        // An override value must be an int64 in 0..0xFFFFFFFF; -1 or a string yields failure with
        // the delay still charged.
        if (const auto* n = std::get_if<std::int64_t>(&*override->value);
            n != nullptr && *n >= 0 && *n <= 0xFFFFFFFF) {
            window = static_cast<std::uint32_t>(*n);
            return {AXError::success, delay};
        }
        return {AXError::failure, delay};
    }
    // A target that carries a window, such as a close button, reports that window's number;
    // otherwise it reports the element's windowNumber.
    window = target.window ? target.window->number : target.element->windowNumber;
    return {AXError::success, delay};
}

// Reports whether an attribute can be written. Timeout and settableError come first, then a check
// that the attribute exists, then isSettable. settable stays false on every error.
Desktop::Answer Desktop::isAttributeSettable(const AXElement& element, std::string_view attribute,
                                             bool& settable) {
    served();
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
    // Derivation into a discarded value serves only to learn whether the attribute exists.
    AXError has = AXError::attributeUnsupported;
    switch (target.kind) {
    case Target::Kind::application:
        has = deriveApplicationAttribute(*target.process, attribute, ignored);
        break;
    case Target::Kind::window:
        has = deriveWindowAttribute(*target.window, attribute, ignored);
        break;
    default:
        // Close buttons and elements count AXRole, AXSubrole and AXWindow as existing, though
        // isSettable still reports them not settable unless an override says so.
        has = attribute == "AXRole" || attribute == "AXSubrole" || attribute == "AXWindow"
                  ? AXError::success
                  : AXError::attributeUnsupported;
        break;
    }
    // An override for the attribute makes it count as existing even when derivation does not know
    // it.
    if (override == nullptr && has == AXError::attributeUnsupported) {
        return {AXError::attributeUnsupported, delay};
    }
    settable = isSettable(target, override, attribute);
    return {AXError::success, delay};
}

// An override's settable flag wins. Otherwise windows use their list, applications use theirs, and
// every other target kind is not settable.
bool Desktop::isSettable(const Target& target, const AttributeOverride* override,
                         std::string_view attribute) const {
    if (override && override->settable) {
        return *override->settable;
    }
    if (target.kind == Target::Kind::window) {
        return listed(settableWindowAttributes, attribute);
    }
    return target.kind == Target::Kind::application &&
           listed(settableApplicationAttributes, attribute);
}

// The shared opening of writes and actions, run with mutex_ held. It records the event, rejects
// invalid and system-wide targets, and applies the timeout and the override's error, filling
// answer on failure. On success it returns the target and override.
std::optional<Desktop::Reached> Desktop::reach(const AXElement& element, EventKind kind,
                                               std::string_view name, RequestAnswer& answer) {
    Target target = resolve(element);
    record(kind, element.pid, target.window != nullptr ? target.window->number : 0,
           std::string(name), timeoutLocked(element));
    if (target.kind == Target::Kind::invalid) {
        answer.error = target.process == nullptr && element.object == applicationObject
                           ? AXError::cannotComplete
                           : AXError::invalidElement;
        return std::nullopt;
    }
    if (target.kind == Target::Kind::systemWide) {
        answer.error = AXError::illegalArgument;
        return std::nullopt;
    }
    const auto [override, delay, timeout, timedOut] = message(target, element, name);
    if (timedOut) {
        answer.error = AXError::cannotComplete;
        answer.seconds = timeout;
        return std::nullopt;
    }
    // The delay is set before the error check, so an overridden error still charges it.
    answer.seconds = delay;
    if (override && override->error) {
        answer.error = *override->error;
        return std::nullopt;
    }
    return Reached{target, override};
}

// Writes an attribute. After reach, the attribute must exist and be settable, and then only three
// writes turn into a Request that answerRequest fills into the answer.
Desktop::RequestAnswer Desktop::setAttributeValue(const AXElement& element,
                                                  std::string_view attribute,
                                                  const AXValue& value) {
    served();
    std::lock_guard lock(mutex_);
    RequestAnswer answer;
    const auto reached = reach(element, EventKind::attributeSet, attribute, answer);
    if (!reached) {
        return answer;
    }
    const auto& [target, override] = *reached;
    // Only an attribute the element has can be written, and only when it is settable.
    AXValue current;
    // Close buttons and elements have no derivation here, so only an override makes their
    // attributes exist.
    const AXError has = target.kind == Target::Kind::window
                            ? deriveWindowAttribute(*target.window, attribute, current)
                        : target.kind == Target::Kind::application
                            ? deriveApplicationAttribute(*target.process, attribute, current)
                            : AXError::attributeUnsupported;
    if (override == nullptr && has == AXError::attributeUnsupported) {
        answer.error = AXError::attributeUnsupported;
        return answer;
    }
    // An attribute that exists but is not settable gives illegalArgument, not
    // attributeUnsupported.
    if (!isSettable(target, override, attribute)) {
        answer.error = AXError::illegalArgument;
        return answer;
    }
    // The writes the model carries out; any other one, or a value of the wrong kind, is
    // refused.
    const bool* flag = std::get_if<bool>(&value);
    const auto* named = std::get_if<AXElement>(&value);
    Request request;
    if (target.kind == Target::Kind::window && attribute == "AXMinimized" && flag) {
        request = {*flag ? Request::Kind::minimize : Request::Kind::deminimize, 0,
                   target.window->number};
    } else if (target.kind == Target::Kind::window &&
               (attribute == "AXMain" || attribute == "AXFocused") && flag) {
        if (!*flag) {
            // Nothing to carry out: a window gives focus up only to another one.
            return answer;
        }
        request = {Request::Kind::focus, 0, target.window->number};
    } else if (target.kind == Target::Kind::application && attribute == "AXFocusedWindow" &&
               named != nullptr && resolve(*named).kind == Target::Kind::window &&
               named->pid == element.pid) {
        request = {Request::Kind::focus, 0, resolve(*named).window->number};
    } else {
        answer.error = AXError::illegalArgument;
        return answer;
    }
    // answerRequest receives the running index of the element's process along with the request.
    answerRequest(*runningIndex(element.pid), request, answer);
    return answer;
}

// Performs an action. AXPress on a close button builds its own request from the button spec,
// AXRaise on a window goes through answerRequest, and everything else is actionUnsupported.
Desktop::RequestAnswer Desktop::performAction(const AXElement& element, std::string_view action) {
    served();
    std::lock_guard lock(mutex_);
    RequestAnswer answer;
    const auto reached = reach(element, EventKind::actionPerformed, action, answer);
    if (!reached) {
        return answer;
    }
    const Target& target = reached->target;
    if (target.kind == Target::Kind::closeButton && action == "AXPress") {
        const CloseButtonSpec& button = target.window->closeButton;
        answer.error = button.pressAnswer;
        const bool wentThrough =
            button.pressAnswer == AXError::success || button.pressAnswer == AXError::cannotComplete;
        if (!wentThrough || !button.enabled) {
            return answer;
        }
        // The request carries the process's current runtime serial; the switch below then picks
        // its kind from the button's action.
        Request request{Request::Kind::close, runtime_[*runningIndex(element.pid)].serial,
                        target.window->number};
        switch (button.action) {
        case CloseAction::closes:
            break;
        case CloseAction::showsSheet:
            request.kind = Request::Kind::showSheet;
            break;
        case CloseAction::minimizes:
            request.kind = Request::Kind::minimize;
            break;
        // The press is answered with pressAnswer but produces no request.
        case CloseAction::nothing:
            return answer;
        }
        answer.request = request;
        return answer;
    }
    if (target.kind != Target::Kind::window || action != "AXRaise") {
        answer.error = AXError::actionUnsupported;
        return answer;
    }
    answerRequest(*runningIndex(element.pid),
                  Request{Request::Kind::raise, 0, target.window->number}, answer);
    return answer;
}

// Turns a remote token into an element. The size check comes first, so the fixed-offset reads stay
// inside the 20 bytes. Malformed tokens are recorded with pid 0, and well-formed ones with their
// number before the lookup. A result needs both a live process and a registered object.
std::optional<AXElement> Desktop::createWithRemoteToken(std::span<const std::uint8_t> token) {
    served();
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
    auto found = remoteObjects_.find(ObjectKey{pid, number});
    if (liveProcess(pid) == nullptr || found == remoteObjects_.end()) {
        return std::nullopt;
    }
    return currentElement(found->second);
}

// Maps a window number to its element, or nullopt if no window has that number.
std::optional<AXElement> Desktop::windowElement(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    if (const WindowSpec* w = findWindow(number)) {
        return AXElement{w->owner, w->object, w->generation};
    }
    return std::nullopt;
}

std::uint32_t Desktop::focusedWindowNumber(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    // This returns 0 when the process is not live or has no focused window; it asks for the
    // focused variant, not the main one.
    const WindowSpec* w = liveProcess(pid) != nullptr ? focusedWindow(pid, false) : nullptr;
    return w != nullptr ? w->number : 0;
}

// Goes through change with an event naming the new state; the mutation always reports true, and
// the result is whatever change returns.
bool Desktop::setAccessibilityTrusted(bool trusted) {
    return change(
        Event{0, EventKind::accessibilityTrustChanged, 0, 0, trusted ? "granted" : "revoked"},
        [&](Scene& s, Event&) {
            s.accessibilityTrusted = trusted;
            return true;
        });
}

bool Desktop::checkAccessibilityTrust(bool prompt) {
    std::lock_guard lock(mutex_);
    // Asking with prompt only records that a prompt was shown; it does not change trust.
    if (prompt && !scene_.accessibilityTrusted) {
        record(EventKind::accessibilityPromptShown, 0, 0, {});
    }
    return scene_.accessibilityTrusted;
}

// ---- The facility

bool SimAccessibility::isProcessTrusted() {
    // The plain query never records a prompt.
    return desktop_->checkAccessibilityTrust(false);
}

bool SimAccessibility::isProcessTrustedWithOptions(bool prompt) {
    return desktop_->checkAccessibilityTrust(prompt);
}

AXError SimAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute,
                                             AXValue& value) {
    auto answer = desktop_->copyAttributeValue(element, attribute, value);
    // The clock is spent after Desktop has released its lock.
    clock_.spend(answer.seconds);
    return answer.error;
}

AXError SimAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    // Changing the timeout costs no simulated time.
    return desktop_->setMessagingTimeout(element, seconds);
}

AXElement SimAccessibility::createApplication(std::int32_t pid) {
    return desktop_->applicationElement(pid);
}

AXElement SimAccessibility::systemWide() {
    return desktop_->systemWideElement();
}

AXError SimAccessibility::elementPid(const AXElement& element, std::int32_t& pid) {
    return desktop_->elementPid(element, pid);
}

AXError SimAccessibility::isAttributeSettable(const AXElement& element, std::string_view attribute,
                                              bool& settable) {
    auto answer = desktop_->isAttributeSettable(element, attribute, settable);
    clock_.spend(answer.seconds);
    return answer.error;
}

// The shared tail of writes and actions: it spends the answer's seconds, then passes the answer to
// carryOut even when it holds an error, and returns the error.
AXError SimAccessibility::answered(const Desktop::RequestAnswer& answer) {
    clock_.spend(answer.seconds);
    carryOut(later_, desktop_, answer);
    return answer.error;
}

AXError SimAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                            const AXValue& value) {
    return answered(desktop_->setAttributeValue(element, attribute, value));
}

AXError SimAccessibility::performAction(const AXElement& element, std::string_view action) {
    return answered(desktop_->performAction(element, action));
}

AXError SimAccessibility::createObserver(std::int32_t pid, AXObserverCallback callback,
                                         AXObserver& observer) {
    return desktop_->createObserver(pid, std::move(callback), observer);
}

AXError SimAccessibility::addNotification(const AXObserver& observer, const AXElement& element,
                                          std::string_view notification, void* refcon) {
    auto answer = desktop_->addNotification(observer, element, notification, refcon);
    clock_.spend(answer.seconds);
    return answer.error;
}

AXError SimAccessibility::removeNotification(const AXObserver& observer, const AXElement& element,
                                             std::string_view notification) {
    auto answer = desktop_->removeNotification(observer, element, notification);
    clock_.spend(answer.seconds);
    return answer.error;
}

void SimAccessibility::addObserverToRunLoop(const AXObserver& observer, RunLoop& loop) {
    desktop_->addObserverToRunLoop(observer, loop);
}

void SimAccessibility::removeObserverFromRunLoop(const AXObserver& observer, RunLoop& loop) {
    desktop_->removeObserverFromRunLoop(observer, loop);
}

Accessibility::GetWindowFunction SimAccessibility::lookUpGetWindow() {
    // An empty function tells the caller that the symbol is missing.
    if (!desktop_->symbolAvailable(AccessibilitySymbol::getWindow)) {
        return {};
    }
    // clock_ is captured by reference, so the returned function must not outlive this
    // SimAccessibility.
    return [desktop = desktop_, &clock = clock_](const AXElement& element, std::uint32_t& window) {
        auto answer = desktop->windowNumber(element, window);
        clock.spend(answer.seconds);
        return answer.error;
    };
}

Accessibility::CreateWithRemoteTokenFunction SimAccessibility::lookUpCreateWithRemoteToken() {
    if (!desktop_->symbolAvailable(AccessibilitySymbol::createWithRemoteToken)) {
        return {};
    }
    return [desktop = desktop_, &clock = clock_](std::span<const std::uint8_t> token) {
        // A fixed cost is charged before the lookup, so malformed tokens cost the same.
        clock.spend(Desktop::remoteTokenSeconds);
        return desktop->createWithRemoteToken(token);
    };
}

} // namespace platform::sim
