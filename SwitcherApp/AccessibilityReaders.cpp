/*
 * Reads one Accessibility attribute per call through copyAttributeValue and turns each outcome
 * into a single answer. The call's AXError is checked first. The AXValue variant is then matched
 * against the alternative the reader expects, and anything else falls back to absent, false,
 * noValue or zero. numberTruth is the Boolean conversion that the number readers share:
 * boolAttribute folds numberAttribute's absent into false, while flag keeps a missing or
 * unsupported attribute apart from other failures. No function keeps state between calls.
 */
#include "SwitcherApp/AccessibilityReaders.h"

#include <vector>

namespace SwitcherApp {

using platform::AXElement;
using platform::AXError;
using platform::AXValue;

namespace {

// A number's truth value; nothing for any other value. Accessibility reports Boolean
// attributes as numbers, so integers and doubles count too.
std::optional<bool> numberTruth(const AXValue& value) {
    // The alternatives are tried as bool, then 64-bit integer, then double; a text, element, point
    // or size gives nullopt.
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return *i != 0;
    }
    if (const auto* d = std::get_if<double>(&value)) {
        // NaN is not zero, so it reads as true, as a number object would answer.
        return *d != 0;
    }
    return std::nullopt;
}

} // namespace

bool boolAttribute(platform::Accessibility& ax, const AXElement& element, std::string_view name) {
    // Unknown and false become one answer here: a failed read, a value that is not a number and a
    // zero all give false.
    return numberAttribute(ax, element, name).value_or(false);
}

std::optional<bool> numberAttribute(platform::Accessibility& ax, const AXElement& element,
                                    std::string_view name) {
    AXValue value;
    // The value is looked at only after a successful read.
    if (ax.copyAttributeValue(element, name, value) != AXError::success) {
        return std::nullopt;
    }
    return numberTruth(value);
}

std::optional<bool> flag(platform::Accessibility& ax, const AXElement& element,
                         std::string_view name) {
    AXValue value;
    AXError error = ax.copyAttributeValue(element, name, value);
    if (error == AXError::success) {
        return numberTruth(value);
    }
    // Only these two errors count as a definite false; any other error stays undetermined, so a
    // caller can tell "off" from "could not ask".
    if (error == AXError::noValue || error == AXError::attributeUnsupported) {
        return false;
    }
    return std::nullopt;
}

ElementRead elementAttribute(platform::Accessibility& ax, const AXElement& element,
                             std::string_view name) {
    AXValue value;
    AXError error = ax.copyAttributeValue(element, name, value);
    if (error != AXError::success) {
        return {error, std::nullopt};
    }
    const auto* found = std::get_if<AXElement>(&value);
    // A successful read of a non-element value reports noValue, so callers see one error for "no
    // usable element".
    if (found == nullptr) {
        return {AXError::noValue, std::nullopt};
    }
    // The timeout is set through `ax` on the found element before it is returned, so reads on the
    // result need no further setup.
    ax.setMessagingTimeout(*found, catalogMessagingTimeout);
    return {AXError::success, *found};
}

RoleRead role(platform::Accessibility& ax, const AXElement& element) {
    AXValue value;
    AXError error = ax.copyAttributeValue(element, "AXRole", value);
    // The call's error is kept even on failure; the role stays absent unless the read succeeded
    // and the value is a text.
    RoleRead read{error, std::nullopt};
    if (error == AXError::success) {
        if (auto* text = std::get_if<std::string>(&value)) {
            read.role = std::move(*text);
        }
    }
    return read;
}

std::optional<std::string> stringAttribute(platform::Accessibility& ax, const AXElement& element,
                                           std::string_view name) {
    AXValue value;
    if (ax.copyAttributeValue(element, name, value) != AXError::success) {
        return std::nullopt;
    }
    if (auto* text = std::get_if<std::string>(&value)) {
        return std::move(*text);
    }
    return std::nullopt;
}

SwitcherCore::Rect frame(platform::Accessibility& ax, const AXElement& element) {
    // Each half starts at zero and is filled on its own. For example, with a readable position of
    // (10, 20) and an unreadable size, the result is at (10, 20) with size 0×0.
    SwitcherCore::Rect rect(0, 0, 0, 0);
    AXValue value;
    if (ax.copyAttributeValue(element, "AXPosition", value) == AXError::success) {
        // A value of another type leaves the origin at zero, just like a failed read.
        if (const auto* point = std::get_if<SwitcherCore::Point>(&value)) {
            rect.origin = *point;
        }
    }
    if (ax.copyAttributeValue(element, "AXSize", value) == AXError::success) {
        if (const auto* size = std::get_if<SwitcherCore::Size>(&value)) {
            rect.size = *size;
        }
    }
    return rect;
}

std::optional<std::uint32_t> WindowNumberLookup::windowNumber(const AXElement& element) const {
    // getWindow_ is the function looked up at construction; it is empty when the private function
    // does not exist.
    if (!getWindow_) {
        return std::nullopt;
    }
    std::uint32_t window = 0;
    // A window number of 0 is treated like a failed call.
    if (getWindow_(element, window) != AXError::success || window == 0) {
        return std::nullopt;
    }
    return window;
}

} // namespace SwitcherApp
