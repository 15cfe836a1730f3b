#pragma once

// The small Accessibility readers shared by the catalog, the foreground reader, activation and
// the close-window hand-off. Each reads one attribute once and turns errors and values of the
// wrong type into one fixed answer; none retries or keeps state, so any thread may call them.
// A call blocks for at most the element's messaging timeout.

#include "core/Geometry.h"
#include "platform/Accessibility.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SwitcherApp {

// Messaging timeouts, in seconds, of the elements each reader family uses.
inline constexpr float catalogMessagingTimeout = 0.04f;
inline constexpr float activationMessagingTimeout = 0.06f;
inline constexpr float closeHandoffMessagingTimeout = 0.02f;
inline constexpr float remoteProbeMessagingTimeout = 0.01f;

// True only when the read succeeds and the value is a number whose truth value is true.
bool boolAttribute(platform::Accessibility& ax, const platform::AXElement& element,
                   std::string_view name);

// A number's truth value; absent (unknown) for any error, no value and unsupported included, and
// for a value that is not a number.
std::optional<bool> numberAttribute(platform::Accessibility& ax, const platform::AXElement& element,
                                    std::string_view name);

// A number's truth value; false when the attribute has no value or is unsupported; absent
// (undetermined) for a value that is not a number, a read without a value, or any other error.
std::optional<bool> flag(platform::Accessibility& ax, const platform::AXElement& element,
                         std::string_view name);

struct ElementRead {
    platform::AXError error = platform::AXError::success;
    std::optional<platform::AXElement> element;
};
// An element-valued attribute. The element it gives already carries the catalog's messaging
// timeout. A read that succeeds with no value or a value of another type answers noValue.
ElementRead elementAttribute(platform::Accessibility& ax, const platform::AXElement& element,
                             std::string_view name);

struct RoleRead {
    platform::AXError error = platform::AXError::success;
    std::optional<std::string> role;
};
// "AXRole": the call's error unchanged, and the role when the value is a text.
RoleRead role(platform::Accessibility& ax, const platform::AXElement& element);

// The value when the read succeeds and it is a text.
std::optional<std::string> stringAttribute(platform::Accessibility& ax,
                                           const platform::AXElement& element,
                                           std::string_view name);

// "AXPosition" and "AXSize" as one rectangle; a half that cannot be read is zero.
SwitcherCore::Rect frame(platform::Accessibility& ax, const platform::AXElement& element);

// The private read of a window element's window-server number, looked up once when the
// object is created.
class WindowNumberLookup {
public:
    explicit WindowNumberLookup(platform::Accessibility& ax) : getWindow_(ax.lookUpGetWindow()) {}

    // Whether the private function exists at all.
    bool available() const { return static_cast<bool>(getWindow_); }

    // The element's window number; absent when the function is missing, the call fails or the
    // number is 0.
    std::optional<std::uint32_t> windowNumber(const platform::AXElement& element) const;

private:
    platform::Accessibility::GetWindowFunction getWindow_;
};

} // namespace SwitcherApp
