/*
 * Tests a binary property list encoder and decoder that handle integers, byte data, arrays and
 * dictionaries with ASCII keys. Round trips encode fixed trees, decode them back, and cross-check
 * with libplist in both directions, adjusting the expected integers for how that library stores
 * them. RawBody builds bodies by hand, object by object, and lets a test rewrite offsets and the
 * trailer before they are written, so the decoder's refusals can be reached and their reason
 * strings checked. Other tests pin the smallest integer widths, the nesting limit, the value
 * budget with shared objects, and the skipping of values under keys the caller did not ask for.
 */
#include "SwitcherApp/BinaryPropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace SwitcherApp::bplist;

namespace SwitcherApp::bplist {
// Values as text in failure messages: integers in decimal, data as its length.
void PrintTo(const Value& value, std::ostream* out) {
    // Anything that is not an integer, data or array is printed as a dictionary, so these four
    // kinds are the only ones expected.
    if (const Integer* integer = value.integer()) {
        // Negatives print through their signed value, so s64(-1) shows as -1 rather than as its 64
        // unsigned bits.
        if (integer->negative()) {
            *out << *integer->asSigned();
        } else {
            *out << integer->bits();
        }
    } else if (const Data* data = value.data()) {
        *out << "<" << data->size() << " bytes>";
    } else if (const Array* array = value.array()) {
        *out << "[";
        for (const Value& element : *array) {
            PrintTo(element, out);
            *out << " ";
        }
        *out << "]";
    } else {
        *out << "{";
        for (const auto& [key, element] : *value.dictionary()) {
            *out << key << ": ";
            PrintTo(element, out);
            *out << " ";
        }
        *out << "}";
    }
}
// GoogleTest finds PrintTo by argument-dependent lookup; this overload lets failures on decoded
// dictionaries print in the same recursive form.
void PrintTo(const Dictionary& dictionary, std::ostream* out) {
    PrintTo(Value(dictionary), out);
}
} // namespace SwitcherApp::bplist

namespace {

// 2^63 is the first unsigned value beyond the signed 8-byte range, so it takes the 16-byte integer
// form.
constexpr std::uint64_t twoTo63 = std::uint64_t{1} << 63;

std::vector<std::uint8_t> bytesOf(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // i*7+3 gives a pattern that changes every byte (3, 10, 17, ...), wrapping past 255
        // through the cast, so shifted or truncated copies compare unequal.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

Value u64(std::uint64_t value) {
    return Integer::fromUnsigned(value);
}
Value s64(std::int64_t value) {
    return Integer::fromSigned(value);
}

std::vector<std::uint8_t> encodeBody(const Dictionary& top) {
    const Encoder encoder(top);
    std::vector<std::uint8_t> body;
    encoder.appendTo(body);
    // Besides producing the body, this checks that size() predicts exactly how many bytes appendTo
    // writes.
    EXPECT_EQ(body.size(), encoder.size());
    return body;
}

// Every key of a tree, so the decoder keeps every entry.
void collectKeys(const Value& value, std::vector<std::string_view>& keys) {
    if (const Array* array = value.array()) {
        for (const Value& element : *array) {
            collectKeys(element, keys);
        }
    } else if (const Dictionary* dictionary = value.dictionary()) {
        for (const auto& [key, element] : *dictionary) {
            keys.push_back(key);
            collectKeys(element, keys);
        }
    }
}

std::optional<Dictionary> decodeAll(std::span<const std::uint8_t> body, const Dictionary& like,
                                    std::string& reason) {
    std::vector<std::string_view> keys;
    // decode keeps only entries whose keys are listed, so passing every key of `like` lets the
    // whole result be compared with the input. The views point into `like`, which must outlive the
    // result.
    collectKeys(Value(like), keys);
    return decode(body, keys, reason);
}

// A tree with every integer replaced, as the reference library keeps integers: 64 bits that it
// reads without a sign (`asSigned` false) or writes back as the format's signed 8 bytes (true).
Value withIntegerBits(const Value& value, bool asSigned) {
    // With asSigned true, u64(2^63) becomes s64(INT64_MIN) and u64(UINT64_MAX) becomes s64(-1);
    // with false, s64(-1) becomes u64(UINT64_MAX). Values below 2^63 keep their number either way.
    if (const Integer* integer = value.integer()) {
        return asSigned ? Integer::fromSigned(static_cast<std::int64_t>(integer->bits()))
                        : Integer::fromUnsigned(integer->bits());
    }
    if (const Array* array = value.array()) {
        Array copy;
        for (const Value& element : *array) {
            copy.push_back(withIntegerBits(element, asSigned));
        }
        return copy;
    }
    if (const Dictionary* dictionary = value.dictionary()) {
        Dictionary copy;
        for (const auto& [key, element] : *dictionary) {
            copy.emplace_back(key, withIntegerBits(element, asSigned));
        }
        return copy;
    }
    return value;
}

// ---- The reference library (libplist 2.2), a test reference only.

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Each child node is handed to its parent container, so only the root needs freeing through a
// PlistHandle.
plist_t toPlist(const Value& value) {
    if (const Integer* integer = value.integer()) {
        return plist_new_uint(integer->bits()); // negatives as their unsigned bits
    }
    if (const Data* data = value.data()) {
        return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
    }
    if (const Array* array = value.array()) {
        plist_t node = plist_new_array();
        for (const Value& element : *array) {
            plist_array_append_item(node, toPlist(element));
        }
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, element] : *value.dictionary()) {
        // The string copy gives a null-terminated key, which a string_view does not guarantee.
        plist_dict_set_item(node, std::string(key).c_str(), toPlist(element));
    }
    return node;
}

// Values read back from the reference library; the bytes they refer to live here.
class FromPlist {
public:
    // Returned Values hold views into data_ and keys_, so this object must outlive every Value it
    // returns.
    Value value(plist_t node) {
        switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t number = 0;
            plist_get_uint_val(node, &number);
            return Integer::fromUnsigned(number);
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            // The library's buffer is copied into data_ and then freed. A deque never moves stored
            // elements on emplace_back, so earlier Data views stay valid.
            data_.emplace_back(bytes, bytes + length);
            std::free(bytes);
            return Data(data_.back());
        }
        case PLIST_ARRAY: {
            Array array;
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                array.push_back(value(plist_array_get_item(node, i)));
            }
            return array;
        }
        case PLIST_DICT: {
            Dictionary dictionary;
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t element = nullptr;
                plist_dict_next_item(node, iterator, &key, &element);
                // A null key marks the end of the dictionary.
                if (key == nullptr) {
                    break;
                }
                // The key is copied into keys_ before the library's copy is freed, and the entry
                // refers to that deque element.
                const std::string_view name = keys_.emplace_back(key);
                std::free(key);
                dictionary.emplace_back(name, value(element));
            }
            std::free(iterator);
            return dictionary;
        }
        default:
            // Only the four node kinds toPlist produces are expected; anything else fails the test
            // and yields a default Value.
            ADD_FAILURE() << "unexpected node type " << plist_get_node_type(node);
            return Value();
        }
    }

private:
    std::deque<std::vector<std::uint8_t>> data_;
    std::deque<std::string> keys_;
};

// This is the reference library's own encoding of the same tree, with negatives passed as unsigned
// bits by toPlist. Its buffer is copied out, then released with plist_to_bin_free.
std::vector<std::uint8_t> libplistBody(const Dictionary& top) {
    const PlistHandle node(toPlist(Value(top)));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    std::vector<std::uint8_t> body(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return body;
}

// ---- Round trips.

const std::vector<std::uint8_t> bytes14 = bytesOf(14);
// Lengths 14 and 15 straddle the point where a length no longer fits the marker's low nibble and
// moves into a following integer. 300 needs a two-byte length, and 70,000 bytes push later objects
// past offset 65,535.
const std::vector<std::uint8_t> bytes15 = bytesOf(15);
const std::vector<std::uint8_t> bytes300 = bytesOf(300);
const std::vector<std::uint8_t> bytes70k = bytesOf(70'000);
const std::string longKey(200, 'k');

// This wraps the integer 1 in `arrays` arrays. nested(7) under the top dictionary gives eight
// container levels, one fewer than the depth the decoder refuses.
Value nested(int arrays) {
    Value value = u64(1);
    for (int i = 0; i < arrays; ++i) {
        value = Array{value};
    }
    return value;
}

struct RoundTrip {
    const char* name;
    Dictionary top;
};

std::vector<RoundTrip> roundTrips() {
    Array many;
    // Distinct values keep libplist from sharing them, so the 300 integers plus the dictionary,
    // key and array make over 256 objects, which forces two-byte references.
    for (std::uint64_t i = 0; i < 300; ++i) {
        many.push_back(u64(i * 1000));
    }
    // The integer cases sit on each side of the 1-, 2-, 4-, 8- and 16-byte boundaries, and -1 and
    // INT64_MIN cover negatives.
    return {
        {"empty", {}},
        {"integer widths",
         {{"a", u64(0)},
          {"b", u64(255)},
          {"c", u64(256)},
          {"d", u64(65535)},
          {"e", u64(65536)},
          {"f", u64(0xFFFF'FFFF)},
          {"g", u64(0x1'0000'0000)},
          {"h", u64(twoTo63 - 1)},
          {"i", u64(twoTo63)},
          {"j", u64(std::numeric_limits<std::uint64_t>::max())},
          {"k", s64(-1)},
          {"l", s64(std::numeric_limits<std::int64_t>::min())}}},
        {"data lengths",
         {{"empty", Data()}, {"a", Data(bytes14)}, {"b", Data(bytes15)}, {"c", Data(bytes300)}}},
        {"key lengths",
         {{"", u64(1)},
          {"fourteen chars", u64(2)},
          {"fifteen chars!!", u64(3)},
          {longKey, u64(4)}}},
        {"containers",
         {{"a", Array{}},
          {"b", Array{u64(1), Array{u64(2), Dictionary{{"c", Data(bytes14)}}}}},
          {"d", Dictionary{}}}},
        {"two-byte references", {{"many", many}}},
        {"four-byte offsets", {{"big", Data(bytes70k)}, {"after", Array{u64(5), u64(6)}}}},
        {"eight levels deep", {{"a", nested(7)}}},
    };
}

} // namespace

TEST(BinaryPropertyList, RoundTripsThroughItselfAndTheReferenceLibrary) {
    // Each case runs three checks: our body decodes to the input, libplist parses our body to the
    // same values, and libplist's body decodes in ours.
    for (const RoundTrip& test : roundTrips()) {
        SCOPED_TRACE(test.name);
        std::string reason;
        const std::vector<std::uint8_t> body = encodeBody(test.top);
        EXPECT_EQ(decodeAll(body, test.top, reason), test.top) << reason;

        // Our body parses in the reference library to the same values.
        plist_t parsed = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(body.data()),
                       static_cast<std::uint32_t>(body.size()), &parsed);
        // This ASSERT stops the whole test, not just this case, if libplist cannot parse the body.
        ASSERT_NE(parsed, nullptr);
        const PlistHandle parsedHandle(parsed);
        FromPlist values;
        // libplist reads every integer back as unsigned, so negatives are expected as their
        // unsigned bits.
        EXPECT_EQ(values.value(parsed), withIntegerBits(Value(test.top), false));

        // The reference library's body (equal values shared, every integer of 2^63 and above
        // written as a signed 8-byte one) decodes in ours.
        const std::vector<std::uint8_t> theirs = libplistBody(test.top);
        const auto decoded = decodeAll(theirs, test.top, reason);
        ASSERT_TRUE(decoded) << reason;
        EXPECT_EQ(Value(*decoded), withIntegerBits(Value(test.top), true));
    }
}

TEST(BinaryPropertyList, IntegersTakeTheirSmallestWidth) {
    // The marker and the bytes of each integer, found after the header, the dictionary and
    // its key: 0x1N is followed by 2^N bytes.
    struct Width {
        Value value;
        std::vector<std::uint8_t> object;
    };
    // For example, 0x12345 needs three bytes and rounds up to the four-byte form 0x12, while
    // twoTo63 exceeds the signed 8-byte range and takes 16 bytes with a zero high half.
    const std::vector<Width> table = {
        {u64(0), {0x10, 0x00}},
        {u64(0x1234), {0x11, 0x12, 0x34}},
        {u64(0x12345), {0x12, 0x00, 0x01, 0x23, 0x45}},
        {u64(0x1'0000'0000), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        {s64(-2), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {u64(twoTo63), {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Width& width : table) {
        const std::vector<std::uint8_t> body = encodeBody({{"k", width.value}});
        // "bplist00", the dictionary (0xD1, key 1, value 2), the key (0x51 'k'), the integer.
        const std::size_t at = 8 + 3 + 2;
        ASSERT_GE(body.size(), at + width.object.size());
        EXPECT_EQ(
            std::vector<std::uint8_t>(body.begin() + at, body.begin() + at + width.object.size()),
            width.object);
    }
}

namespace {

// A body put together object by object, with the sizes and trailer a test chooses.
struct RawBody {
    // An object's position in this vector is the index that references and `top` use.
    std::vector<std::vector<std::uint8_t>> objects;
    // These widths apply to references inside containers and to offset table entries. Set them
    // before building containers, because container() writes references at the width in force when
    // it is called.
    std::size_t referenceSize = 1;
    std::size_t offsetSize = 1;
    // This defaults to 0, which is why the helpers reserve the top dictionary first.
    std::uint64_t top = 0;
    // tamper runs after the offsets and the trailer are computed but before they are written, so a
    // test can make either disagree with the objects.
    std::function<void(std::vector<std::uint64_t>& offsets, std::vector<std::uint8_t>& trailer)>
        tamper;

    std::uint64_t add(std::vector<std::uint8_t> object) {
        objects.push_back(std::move(object));
        // The return value is the index of the new object.
        return objects.size() - 1;
    }
    // Reserves an index, for objects that refer to objects added later.
    std::uint64_t reserve() { return add({}); }

    static void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value,
                             std::size_t width) {
        // Only the low `width` bytes are written, most significant first: 300 at width 2 gives
        // 0x01 0x2C, and bits above width*8 are dropped.
        for (std::size_t i = width; i-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> container(std::uint8_t type,
                                        const std::vector<std::uint64_t>& references,
                                        std::size_t count) const {
        std::vector<std::uint8_t> object;
        // Counts up to 14 fit in the marker's low nibble. From 15 on, the nibble is 0xF and a
        // four-byte integer follows; 300 elements give 0xAF 0x12 00 00 01 2C.
        if (count < 15) {
            object.push_back(static_cast<std::uint8_t>(type << 4 | count));
        } else {
            object.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
            object.push_back(0x12);
            putBigEndian(object, count, 4);
        }
        for (const std::uint64_t reference : references) {
            putBigEndian(object, reference, referenceSize);
        }
        return object;
    }
    std::vector<std::uint8_t> array(const std::vector<std::uint64_t>& elements) const {
        return container(0xA, elements, elements.size());
    }
    std::vector<std::uint8_t> dictionary(const std::vector<std::uint64_t>& keys,
                                         const std::vector<std::uint64_t>& values) const {
        // All key references come first, then all value references, and the count is the number of
        // pairs.
        std::vector<std::uint64_t> references = keys;
        references.insert(references.end(), values.begin(), values.end());
        return container(0xD, references, keys.size());
    }
    static std::vector<std::uint8_t> ascii(std::string_view text) {
        // The length goes into the low nibble of marker 0x5_, so this form covers texts of up to
        // 14 characters, which is all the tests use.
        std::vector<std::uint8_t> object{static_cast<std::uint8_t>(0x50 | text.size())};
        object.insert(object.end(), text.begin(), text.end());
        return object;
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> body{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects) {
            // Offsets count from the start of the body, so the first object sits at 8, just after
            // the header.
            offsets.push_back(body.size());
            body.insert(body.end(), object.begin(), object.end());
        }
        // The 32-byte trailer holds six zero bytes, the offset size at 6 and the reference size at
        // 7. Three big-endian 8-byte fields follow: object count at 8, top index at 16, and table
        // offset at 24, which here is the end of the objects.
        std::vector<std::uint8_t> trailer(6, 0);
        trailer.push_back(static_cast<std::uint8_t>(offsetSize));
        trailer.push_back(static_cast<std::uint8_t>(referenceSize));
        putBigEndian(trailer, objects.size(), 8);
        putBigEndian(trailer, top, 8);
        putBigEndian(trailer, body.size(), 8);
        if (tamper) {
            tamper(offsets, trailer);
        }
        // The table is written after tamper, so edits to offsets reach the output.
        for (const std::uint64_t offset : offsets) {
            putBigEndian(body, offset, offsetSize);
        }
        body.insert(body.end(), trailer.begin(), trailer.end());
        return body;
    }
};

// {"a": <value made by `value`>}
std::vector<std::uint8_t> withValue(const std::function<std::uint64_t(RawBody&)>& value,
                                    const std::function<void(RawBody&)>& adjust = {}) {
    RawBody raw;
    // adjust runs before any object exists, so changed reference sizes apply to every container
    // built below.
    if (adjust) {
        adjust(raw);
    }
    // Reserving first makes the dictionary object 0, matching RawBody's default top.
    const std::uint64_t top = raw.reserve();
    const std::uint64_t key = raw.add(RawBody::ascii("a"));
    const std::uint64_t element = value(raw);
    raw.objects[top] = raw.dictionary({key}, {element});
    return raw.bytes();
}

// `arrays` arrays, each holding the next `fanOut` times, the last holding an integer.
std::uint64_t chain(RawBody& raw, int arrays, int fanOut) {
    // Each array refers fanOut times to the same inner object, so the body grows by one object per
    // level while the values it stands for grow as fanOut^arrays: chain(raw, 2, 5) stands for 25
    // integers.
    std::uint64_t inner = raw.add({0x10, 0x01});
    for (int i = 0; i < arrays; ++i) {
        inner = raw.add(raw.array(std::vector<std::uint64_t>(fanOut, inner)));
    }
    return inner;
}

// This overwrites the big-endian field at `at` in the trailer: 8 is the object count, 16 the top
// index, 24 the table offset.
void setTrailer(std::vector<std::uint8_t>& trailer, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        trailer[at + i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    }
}

} // namespace

TEST(BinaryPropertyList, RefusesBodiesOutsideTheSubset) {
    const auto valid = encodeBody({{"a", u64(1)}});
    auto badMagic = valid;
    // "bplist00" becomes "bplist01".
    badMagic[7] = '1';
    const auto withTrailer = [](std::function<void(std::vector<std::uint8_t>&)> edit) {
        RawBody raw;
        // Object 0 is the dictionary {"a": 1}, object 1 the key "a" and object 2 the integer 1;
        // withOffset and withKey use the same layout.
        raw.objects = {raw.dictionary({1}, {2}), RawBody::ascii("a"), {0x10, 0x01}};
        raw.tamper = [edit](std::vector<std::uint64_t>&, std::vector<std::uint8_t>& trailer) {
            edit(trailer);
        };
        return raw.bytes();
    };
    const auto withOffset = [](std::size_t object, std::uint64_t offset) {
        RawBody raw;
        raw.objects = {raw.dictionary({1}, {2}), RawBody::ascii("a"), {0x10, 0x01}};
        raw.tamper = [=](std::vector<std::uint64_t>& offsets, std::vector<std::uint8_t>&) {
            offsets[object] = offset;
        };
        return raw.bytes();
    };
    const auto scalar = [](std::vector<std::uint8_t> object) {
        return withValue([object](RawBody& raw) { return raw.add(object); });
    };
    const auto withKey = [](std::vector<std::uint8_t> key) {
        RawBody raw;
        raw.objects = {raw.dictionary({1}, {2}), key, {0x10, 0x01}};
        return raw.bytes();
    };

    struct Reject {
        const char* name;
        std::vector<std::uint8_t> body;
        const char* reason;
    };
    // 39 bytes is one short of the 8-byte header plus the 32-byte trailer. Offset 15 is where the
    // table starts: header 8, dictionary 3, key 2, integer 2. Reference 3 names a missing object,
    // since only 0 and 1 exist. 0x4F 0x10 0x40 claims 64 data bytes, and 0x13 claims eight integer
    // bytes where one stands before the table. Depth 9 is the top dictionary plus eight arrays.
    // 14^7 uses of one integer stay within the depth limit but exceed the value budget.
    const std::vector<Reject> table = {
        {"bad magic", badMagic, "not a binary property list"},
        {"too short", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 39),
         "not a binary property list"},
        {"offset size 0", withTrailer([](auto& t) { t[6] = 0; }), "bad trailer"},
        {"reference size 9", withTrailer([](auto& t) { t[7] = 9; }), "bad trailer"},
        {"no objects", withTrailer([](auto& t) { setTrailer(t, 8, 0); }), "bad trailer"},
        {"top beyond the objects", withTrailer([](auto& t) { setTrailer(t, 16, 3); }),
         "bad trailer"},
        {"table beyond the body", withTrailer([](auto& t) { setTrailer(t, 24, 1'000'000); }),
         "bad trailer"},
        {"table inside the header", withTrailer([](auto& t) { setTrailer(t, 24, 4); }),
         "bad trailer"},
        {"more objects than the table holds",
         withTrailer([](auto& t) { setTrailer(t, 8, std::uint64_t{1} << 62); }), "bad trailer"},
        {"offset inside the header", withOffset(2, 3), "offset out of range"},
        {"offset inside the table", withOffset(2, 8 + 3 + 2 + 2), "offset out of range"},
        {"reference out of range", withValue([](RawBody&) { return 3; }), "reference out of range"},
        {"data beyond the objects", scalar({0x4F, 0x10, 0x40, 0x01}), "object out of range"},
        {"integer beyond the objects", scalar({0x13, 0x01}), "object out of range"},
        {"length that is not an integer", scalar({0x4F, 0x40}), "bad length"},
        {"negative length", scalar({0x4F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}), "bad length"},
        {"cycle", withValue([](RawBody& raw) {
             // The array holds a reference to itself, so following references would never end.
             const std::uint64_t array = raw.reserve();
             raw.objects[array] = raw.array({array});
             return array;
         }),
         "cycle"},
        {"depth 9", withValue([](RawBody& raw) { return chain(raw, 8, 1); }), "nested too deeply"},
        {"fan-out over the budget", withValue([](RawBody& raw) { return chain(raw, 7, 14); }),
         "too many values"},
        {"container claiming more than the body",
         withValue([](RawBody& raw) { return raw.add(raw.container(0xA, {}, 1'000'000)); }),
         "object out of range"},
        {"duplicate key",
         [] {
             // Both entries name object 1, the same key "a".
             RawBody raw;
             raw.objects = {raw.dictionary({1, 1}, {2, 2}), RawBody::ascii("a"), {0x10, 0x01}};
             return raw.bytes();
         }(),
         "duplicate key"},
        {"array at the top",
         [] {
             RawBody raw;
             // Object 0, the top, is an array holding integer 1.
             raw.objects = {raw.array({1}), {0x10, 0x01}};
             return raw.bytes();
         }(),
         "top level is not a dictionary"},
        {"UTF-16 key", withKey({0x61, 0x00, 0x61}), "key is not an ASCII string"},
        {"integer key", withKey({0x10, 0x61}), "key is not an ASCII string"},
        {"key with a high byte", withKey({0x51, 0xE9}), "key is not an ASCII string"},
        {"boolean", scalar({0x09}), "unsupported object type"},
        {"real", scalar({0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "unsupported object type"},
        {"string value", scalar(RawBody::ascii("text")), "unsupported object type"},
        {"16-byte integer above 64 bits",
         scalar({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "integer out of range"},
        {"32-byte integer", scalar(std::vector<std::uint8_t>(33, 0x15)), "integer out of range"},
    };
    // 0x61 marks a one-character UTF-16 string. The 16-byte integer case holds 2^64, one past the
    // 64-bit range. The 33 bytes of 0x15 are the marker of a 32-byte integer followed by its 32
    // bytes.
    for (const Reject& reject : table) {
        std::string reason;
        EXPECT_EQ(decode(reject.body, std::vector<std::string_view>{"a"}, reason), std::nullopt)
            << reject.name;
        EXPECT_EQ(reason, reject.reason) << reject.name;
    }
}

TEST(BinaryPropertyList, RefusesTheDeeplyNestedListThatOverflowsTheReferenceLibrary) {
    // About 900 KB: 100,000 arrays, each holding the next. The reference library recurses
    // once per level and runs out of stack; the decoder stops at the ninth level.
    const std::vector<std::uint8_t> body =
        withValue([](RawBody& raw) { return chain(raw, 100'000, 1); },
                  [](RawBody& raw) {
                      // Over 65,535 objects need four-byte references and offsets. These are set
                      // in adjust because containers encode their references when built.
                      raw.referenceSize = 4;
                      raw.offsetSize = 4;
                  });
    // Each level costs about nine bytes: a five-byte array (marker plus one four-byte reference)
    // and a four-byte table entry.
    EXPECT_GT(body.size(), 850'000u);
    std::string reason;
    EXPECT_EQ(decode(body, std::vector<std::string_view>{"a"}, reason), std::nullopt);
    EXPECT_EQ(reason, "nested too deeply");
}

TEST(BinaryPropertyList, SkipsTheValuesOfUnknownKeysButChecksTheirReferences) {
    const auto body = [](std::uint64_t unknownValue) {
        RawBody raw;
        // Object 0 is {"a": 3, "other": unknownValue}, objects 1 and 2 are the keys, 3 is the
        // integer 7 and 4 is a boolean marker.
        raw.objects = {raw.dictionary({1, 2}, {3, unknownValue}),
                       RawBody::ascii("a"),
                       RawBody::ascii("other"),
                       {0x10, 0x07},
                       {0x09}};
        return raw.bytes();
    };
    std::string reason;
    // The unknown key's value is of a type outside the subset: never looked at.
    EXPECT_EQ(decode(body(4), std::vector<std::string_view>{"a"}, reason),
              (Dictionary{{"a", u64(7)}}));
    // With five objects, index 5 is past the end. The reference under the unrequested key is still
    // checked, even though its value is never read.
    EXPECT_EQ(decode(body(5), std::vector<std::string_view>{"a"}, reason), std::nullopt);
    EXPECT_EQ(reason, "reference out of range");
}

TEST(BinaryPropertyList, CountsEachUseOfASharedObject) {
    // An array holding another k times, which holds an integer k times: k^2 integers from a
    // body of about 55 + 2k bytes, within the budget for k = 5 and beyond it for k = 10.
    std::string reason;
    const auto shared = [](int fanOut) {
        // Two arrays deep, under the top dictionary, stays within the depth limit, so only the
        // value budget decides.
        return withValue([fanOut](RawBody& raw) { return chain(raw, 2, fanOut); });
    };
    EXPECT_TRUE(decode(shared(5), std::vector<std::string_view>{"a"}, reason)) << reason;
    // The count follows references rather than distinct objects, so the one shared integer counts
    // once for each path that reaches it.
    EXPECT_EQ(decode(shared(10), std::vector<std::string_view>{"a"}, reason), std::nullopt);
    EXPECT_EQ(reason, "too many values");
}
