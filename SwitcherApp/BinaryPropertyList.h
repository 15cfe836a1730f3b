#pragma once

// A codec for the part of the binary property-list format ("bplist00") that the preview pipe
// uses: a dictionary at the top, dictionaries with ASCII keys, arrays, data, and integers. It
// depends on the standard library only.
//
// Values are views: data and keys refer to bytes the caller keeps alive (the message being
// encoded, the body being decoded), so neither direction copies a payload more than once.
//
// The decoder trusts nothing in a body. It checks the header, the trailer, every offset and
// every reference, refuses cycles, containers nested more than `maximumDepth` deep, duplicate
// keys, keys that are not ASCII strings and every object type outside the subset, and stops
// once it has visited more objects than the body has bytes. Without shared references no body
// can hold more (each object but the top one takes at least one byte of reference in its
// parent), so only an amplifying fan-out of shared references (encoders deduplicate equal
// objects) reaches that budget; it counts every visit of a shared object. The entries of a
// dictionary whose keys the caller does not know are skipped: their values are not decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace SwitcherApp::bplist {

// An integer of the format: from -2^63 to 2^64 - 1.
class Integer {
public:
    constexpr Integer() = default;
    static constexpr Integer fromSigned(std::int64_t value) {
        return Integer(static_cast<std::uint64_t>(value), value < 0);
    }
    static constexpr Integer fromUnsigned(std::uint64_t value) { return Integer(value, false); }

    constexpr bool negative() const { return negative_; }
    // The value's 64 bits, two's complement when negative.
    constexpr std::uint64_t bits() const { return bits_; }
    // The value when it fits a signed or an unsigned 64-bit integer.
    std::optional<std::int64_t> asSigned() const;
    std::optional<std::uint64_t> asUnsigned() const;

    friend bool operator==(const Integer&, const Integer&) = default;

private:
    constexpr Integer(std::uint64_t bits, bool negative) : bits_(bits), negative_(negative) {}

    std::uint64_t bits_ = 0;
    bool negative_ = false;
};

struct Value;
using Data = std::span<const std::uint8_t>;
using Array = std::vector<Value>;
// Entries in order; keys are ASCII.
using Dictionary = std::vector<std::pair<std::string_view, Value>>;

struct Value {
    std::variant<Integer, Data, Array, Dictionary> storage;

    Value() = default;
    Value(Integer value) : storage(value) {}
    Value(Data value) : storage(value) {}
    Value(Array value) : storage(std::move(value)) {}
    Value(Dictionary value) : storage(std::move(value)) {}

    const Integer* integer() const { return std::get_if<Integer>(&storage); }
    const Data* data() const { return std::get_if<Data>(&storage); }
    const Array* array() const { return std::get_if<Array>(&storage); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage); }

    // Data compares by content, dictionaries entry by entry in order.
    friend bool operator==(const Value& a, const Value& b);
};

// The entry under `key`, or nothing.
const Value* find(const Dictionary& dictionary, std::string_view key);

// Containers nest at most this deep; the top dictionary is at depth 1.
inline constexpr int maximumDepth = 8;

// The body of one dictionary, laid out before anything is written, so its size is known first
// and the output grows once. Every object is written once (nothing is shared), in order: the
// top dictionary, its keys, then each value. Integers take their smallest width; negative ones
// take 8 bytes and those of 2^63 and above 16, since the format's 8-byte integers are signed.
// The encoder refers to `top` until it is destroyed. Keys must be ASCII.
class Encoder {
public:
    explicit Encoder(const Dictionary& top);

    std::size_t size() const { return size_; }
    // Appends the body to `out`, reserving room for all of it first.
    void appendTo(std::vector<std::uint8_t>& out) const;

private:
    enum class Kind : std::uint8_t { integer, data, key, array, dictionary };
    struct Object {
        Kind kind = Kind::integer;
        Integer integer;
        Data bytes; // data, or the characters of a key
        std::size_t firstReference = 0;
        std::size_t references = 0;
    };

    std::size_t add(const Value& value);
    std::size_t add(const Dictionary& dictionary);
    std::size_t add(const Array& array);
    std::size_t objectSize(const Object& object) const;

    std::vector<Object> objects_;
    std::vector<std::uint64_t> references_;
    int referenceSize_ = 1;
    int offsetSize_ = 1;
    std::size_t tableOffset_ = 0;
    std::size_t size_ = 0;
};

// The top dictionary of `body`, keeping only the entries whose key is in `knownKeys`; nothing
// when the body breaks a rule above, with the reason in `reason`. The result refers to `body`.
std::optional<Dictionary> decode(std::span<const std::uint8_t> body,
                                 std::span<const std::string_view> knownKeys, std::string& reason);

} // namespace SwitcherApp::bplist
