#pragma once

// The Accessibility interface: elements of other applications' interfaces, their attributes,
// messaging timeouts, and the two private functions the catalog looks up by name.

#include "core/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Result codes of Accessibility calls. Codes not named here pass through unchanged.
enum class AXError : std::int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidElement = -25202,
    noValue = -25212,
    attributeUnsupported = -25205,
    cannotComplete = -25204,
    notificationAlreadyRegistered = -25209,
    notificationUnsupported = -25207,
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

class Accessibility {
public:
    virtual ~Accessibility() = default;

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
