#pragma once

// A loosely typed value, the way the system's property lists and dictionaries carry data: the
// window list, the Spaces dictionaries, a screen's device description, the bundle's information
// file. Readers never trust a value's type; the typed accessors below answer nothing when the
// value is not of the asked kind or does not fit the asked width exactly.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class PropertyValue;

using PropertyArray = std::vector<PropertyValue>;
// Keys are unique; the order is the order of insertion.
using PropertyDictionary = std::vector<std::pair<std::string, PropertyValue>>;

// The entry under `key` in `entries`, or none.
const PropertyValue* findEntry(const PropertyDictionary& entries, std::string_view key);

class PropertyValue {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                                 PropertyArray, PropertyDictionary>;

    PropertyValue() = default;
    PropertyValue(bool value) : storage_(value) {}
    // Every integer type; an unsigned value beyond the signed 64-bit range is kept as a double,
    // never wrapped.
    template <std::integral T>
    requires(!std::same_as<T, bool>) PropertyValue(T value) {
        if constexpr (std::is_unsigned_v<T>) {
            if (static_cast<std::uint64_t>(value) >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                storage_ = static_cast<double>(value);
                return;
            }
        }
        storage_ = static_cast<std::int64_t>(value);
    }
    PropertyValue(double value) : storage_(value) {}
    PropertyValue(std::string value) : storage_(std::move(value)) {}
    PropertyValue(const char* value) : storage_(std::string(value)) {}
    PropertyValue(PropertyArray value) : storage_(std::move(value)) {}
    PropertyValue(PropertyDictionary value) : storage_(std::move(value)) {}

    const Storage& storage() const { return storage_; }

    bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
    bool isNumber() const {
        return std::holds_alternative<std::int64_t>(storage_) ||
               std::holds_alternative<double>(storage_) || std::holds_alternative<bool>(storage_);
    }

    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const PropertyArray* array() const { return std::get_if<PropertyArray>(&storage_); }
    const PropertyDictionary* dictionary() const {
        return std::get_if<PropertyDictionary>(&storage_);
    }

    // The entry under `key` when this is a dictionary holding it.
    const PropertyValue* find(std::string_view key) const {
        const auto* entries = dictionary();
        return entries != nullptr ? findEntry(*entries, key) : nullptr;
    }

    // A number as a double. Booleans count as the numbers 0 and 1, as they do in the system's
    // number objects.
    std::optional<double> number() const {
        if (const auto* b = std::get_if<bool>(&storage_)) {
            return *b ? 1.0 : 0.0;
        }
        if (const auto* i = std::get_if<std::int64_t>(&storage_)) {
            return static_cast<double>(*i);
        }
        if (const auto* d = std::get_if<double>(&storage_)) {
            return *d;
        }
        return std::nullopt;
    }

    // A number's truth value: non-zero is true. Nothing when this is not a number (NaN
    // included).
    std::optional<bool> truth() const {
        auto n = number();
        if (!n || std::isnan(*n)) {
            return std::nullopt;
        }
        return *n != 0;
    }

    // An integral number within [low, high]. A fractional, non-finite or out-of-range number is
    // not such an integer: it is never rounded or wrapped.
    std::optional<std::int64_t>
    integer(std::int64_t low = std::numeric_limits<std::int64_t>::min(),
            std::int64_t high = std::numeric_limits<std::int64_t>::max()) const {
        std::int64_t value = 0;
        if (const auto* b = std::get_if<bool>(&storage_)) {
            value = *b ? 1 : 0;
        } else if (const auto* i = std::get_if<std::int64_t>(&storage_)) {
            value = *i;
        } else if (const auto* d = std::get_if<double>(&storage_)) {
            // 2^63 is exactly representable; every double below it in magnitude converts
            // without undefined behaviour once it is known to be integral.
            constexpr double limit = 9223372036854775808.0;
            if (!std::isfinite(*d) || *d != std::trunc(*d) || *d < -limit || *d >= limit) {
                return std::nullopt;
            }
            value = static_cast<std::int64_t>(*d);
        } else {
            return std::nullopt;
        }
        if (value < low || value > high) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::uint32_t> uint32() const {
        auto v = integer(0, std::numeric_limits<std::uint32_t>::max());
        return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    }
    std::optional<std::int32_t> int32() const {
        auto v = integer(std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max());
        return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
    }
    // Non-negative integers up to 2^64 - 1 (a double holds the values above the signed range).
    std::optional<std::uint64_t> uint64() const {
        if (const auto* d = std::get_if<double>(&storage_)) {
            constexpr double limit = 18446744073709551616.0; // 2^64
            if (std::isfinite(*d) && *d == std::trunc(*d) && *d >= 0 && *d < limit) {
                return static_cast<std::uint64_t>(*d);
            }
            return std::nullopt;
        }
        auto v = integer(0);
        return v ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v)) : std::nullopt;
    }

    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

private:
    Storage storage_;
};

inline const PropertyValue* findEntry(const PropertyDictionary& entries, std::string_view key) {
    for (const auto& [name, value] : entries) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace platform
