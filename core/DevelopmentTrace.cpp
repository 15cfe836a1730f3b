/*
 * Converts trace events to and from JSON objects, and builds the process-wide recorder with its
 * run identifier and start time. One tuple of field descriptors, each a JSON key paired with a
 * member pointer, drives both directions, so writing and reading visit the same twenty fields in
 * the same order. Reading decodes each field by its type: integers exactly with range checks,
 * doubles only when finite, and the kind through its raw value.
 */
#include "core/DevelopmentTrace.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <tuple>

namespace SwitcherCore {

namespace {

using nlohmann::json;

// Pairs a JSON key with a pointer to a TraceEvent member of type T, so one generic lambda can read
// or write any field.
template <class T> struct Field {
    const char* name;
    T TraceEvent::*member;
};

// Every field of the record in order, with its JSON key.
const auto traceEventFields = std::make_tuple(
    Field<TraceKind>{"kind", &TraceEvent::kind}, Field<std::uint64_t>{"time", &TraceEvent::time},
    Field<std::uint64_t>{"session", &TraceEvent::session},
    Field<std::uint64_t>{"intent", &TraceEvent::intent},
    Field<std::uint32_t>{"window", &TraceEvent::window},
    Field<std::uint32_t>{"serverWindow", &TraceEvent::serverWindow},
    Field<std::int32_t>{"pid", &TraceEvent::pid},
    Field<std::int32_t>{"actualPID", &TraceEvent::actualPID},
    Field<std::uint32_t>{"actualServerWindow", &TraceEvent::actualServerWindow},
    Field<std::uint64_t>{"revision", &TraceEvent::revision},
    Field<std::int32_t>{"count", &TraceEvent::count},
    Field<std::int32_t>{"index", &TraceEvent::index},
    Field<std::int32_t>{"code", &TraceEvent::code},
    Field<std::int64_t>{"detail", &TraceEvent::detail},
    Field<std::uint64_t>{"durationNS", &TraceEvent::durationNS},
    Field<std::uint64_t>{"catalogAgeNS", &TraceEvent::catalogAgeNS},
    Field<std::uint32_t>{"display", &TraceEvent::display},
    Field<double>{"cardWidth", &TraceEvent::cardWidth},
    Field<double>{"cardHeight", &TraceEvent::cardHeight},
    Field<double>{"fontSize", &TraceEvent::fontSize});

// Keeps the descriptor list at the twenty keys that fromJSON requires; adding or dropping a tuple
// entry fails to compile until this count changes too.
static_assert(std::tuple_size_v<std::remove_const_t<decltype(traceEventFields)>> == 20);

// The library keeps non-negative integers as unsigned and negative ones as signed 64-bit values;
// both are read as such and range-checked, so no integer ever passes through a double.
template <class T> std::optional<T> decodeInteger(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // For T = uint16_t, 70000 exceeds 65535 and gives none rather than wrapping.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // A negative value fits only a signed T, and only down to its minimum; for an unsigned T,
        // -1 is refused instead of wrapping to a large value.
        if (number < 0) {
            if constexpr (std::is_signed_v<T>) {
                if (number >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    return static_cast<T>(number);
                }
            }
            return std::nullopt;
        }
        // Compares as unsigned so the check against T's maximum involves no signed-unsigned mix.
        if (static_cast<std::uint64_t>(number) >
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(number);
    }
    // Floats, strings, booleans and null give none, so 3.0 is not accepted for an integer field.
    return std::nullopt;
}

template <class T> std::optional<T> decode(const json& value) {
    if constexpr (std::is_same_v<T, TraceKind>) {
        // Reads the kind as a 16-bit integer first, then traceKind refuses 103 and above even
        // though they fit that width.
        const auto raw = decodeInteger<std::uint16_t>(value);
        return raw ? traceKind(*raw) : std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        // Any JSON number, integers included, is accepted and widened; only non-finite results are
        // refused.
        if (!value.is_number()) {
            return std::nullopt;
        }
        const auto number = value.get<double>();
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        return number;
    } else {
        return decodeInteger<T>(value);
    }
}

template <class T> json encode(T value) {
    if constexpr (std::is_same_v<T, TraceKind>) {
        return static_cast<std::uint16_t>(value);
    } else {
        return value;
    }
}

// A random (version 4) UUID in its canonical upper-case text form.
std::string makeRunIdentifier() {
    std::array<std::uint32_t, 4> words{};
    try {
        std::random_device device;
        for (auto& word : words) {
            // One 32-bit draw per word; four words supply the sixteen bytes.
            word = device();
        }
    } catch (...) {
        // Without an entropy source the identifier only has to differ between starts.
        const auto now = static_cast<std::uint64_t>(
                             std::chrono::system_clock::now().time_since_epoch().count()) ^
                         DevelopmentTrace::uptimeNanoseconds();
        // Splits the mixed 64-bit value into both halves so neither is lost in seeding.
        std::seed_seq seed{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32)};
        std::mt19937 generator(seed);
        for (auto& word : words) {
            word = generator();
        }
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte i takes bits 8*(i%4) and up of word i/4, low byte first: bytes 0 to 3 come from
        // words[0], and byte 4 is the low byte of words[1].
        bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    // These two masks set the version nibble to 4 and the top two bits of byte 8 to binary 10, the
    // standard UUID variant.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // Thirty-two hex digits, four hyphens and the terminator make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace

json TraceEvent::toJSON() const {
    json object = json::object();
    // The comma fold assigns each field under its key, in tuple order.
    std::apply(
        [&](const auto&... field) { ((object[field.name] = encode(this->*field.member)), ...); },
        traceEventFields);
    return object;
}

std::optional<TraceEvent> TraceEvent::fromJSON(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    TraceEvent event;
    // Returns false when the key is absent or its value does not decode; only a successful decode
    // writes the member.
    const auto read = [&](const auto& field) {
        const auto value = object.find(field.name);
        if (value == object.end()) {
            return false;
        }
        using T = std::remove_reference_t<decltype(event.*field.member)>;
        const auto decoded = decode<T>(*value);
        if (!decoded) {
            return false;
        }
        event.*field.member = *decoded;
        return true;
    };
    // The && fold stops at the first failing field, leaving the rest unread; the partial event is
    // then discarded.
    const bool complete =
        std::apply([&](const auto&... field) { return (read(field) && ...); }, traceEventFields);
    if (!complete) {
        return std::nullopt;
    }
    return event;
}

DevelopmentTrace& DevelopmentTrace::shared() {
    // Function-local static, so construction happens once, on first call, with initialization the
    // language makes thread-safe.
    static DevelopmentTrace recorder;
    return recorder;
}

std::uint64_t DevelopmentTrace::uptimeNanoseconds() {
    // steady_clock never goes backward, so stamps within one process can be subtracted; its epoch
    // is left to the library.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Declaration order initializes run_ before started_; the identifier's fallback calls the static
// clock itself, so it does not depend on started_.
DevelopmentTrace::DevelopmentTrace() : run_(makeRunIdentifier()), started_(uptimeNanoseconds()) {}

} // namespace SwitcherCore
