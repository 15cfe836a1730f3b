/*
 * Encodes and decodes the subset of binary property lists declared in the header. `Encoder`
 * flattens a dictionary into an object list and a reference list, sizes every object, then writes
 * header, objects, offset table and trailer in one pass. `Decoder` reads the trailer first and
 * then walks from the top object through offsets and references. Every read is checked against the
 * object region that ends at the offset table, and every visit is charged to a budget of the
 * body's byte count. The result is a tree of views into the caller's bytes.
 */
#include "SwitcherApp/BinaryPropertyList.h"

#include <algorithm>
#include <array>
#include <limits>

namespace SwitcherApp::bplist {

namespace {

constexpr std::array<std::uint8_t, 8> magic{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr std::size_t headerSize = magic.size();
// The trailer holds, in order: six bytes written as zero, the offset width, the reference width,
// then the object count, the top object's index and the offset table's position as 8-byte
// big-endian numbers.
constexpr std::size_t trailerSize = 32;

// Object types: the high nibble of an object's marker.
constexpr std::uint8_t integerType = 0x1;
constexpr std::uint8_t dataType = 0x4;
constexpr std::uint8_t asciiType = 0x5;
constexpr std::uint8_t arrayType = 0xA;
constexpr std::uint8_t dictionaryType = 0xD;
// A low nibble of 15 says the length follows as an integer object.
constexpr std::uint8_t lengthFollows = 0xF;

// 2^63. Non-negative values at or above it do not fit the format's signed 8-byte integer, so they
// take the 16-byte form.
constexpr std::uint64_t signedLimit = std::uint64_t{1} << 63;

// The smallest of 1, 2, 4 and 8 bytes that holds `value`.
int widthFor(std::uint64_t value) {
    if (value <= 0xFF) {
        return 1;
    }
    if (value <= 0xFFFF) {
        return 2;
    }
    // For example, 300 is above 0xFF but not above 0xFFFF, so it takes 2 bytes; 70000 takes 4.
    return value <= 0xFFFF'FFFF ? 4 : 8;
}

// log2 of a width of 1, 2, 4, 8 or 16 bytes, the low nibble of an integer's marker.
std::uint8_t widthExponent(int width) {
    std::uint8_t exponent = 0;
    // Finds the first power of two not below `width`: 8 gives 3 and 16 gives 4, so 16 bytes is
    // marker 0x14.
    while ((1 << exponent) < width) {
        ++exponent;
    }
    return exponent;
}

std::size_t integerObjectSize(Integer value) {
    if (value.negative()) {
        return 1 + 8;
    }
    // The size includes the marker byte: a negative value takes 9 bytes, one at or above 2^63
    // takes 17, and 300 takes 3.
    return value.bits() >= signedLimit ? 1 + 16 : 1 + widthFor(value.bits());
}

// The bytes after the marker that give a count: none below 15, else an integer object.
std::size_t lengthSize(std::size_t count) {
    // A count of 14 fits the marker's nibble and adds nothing; 15 adds an integer object of 2
    // bytes (0x10 0x0F), so that object's marker is 0xF.
    return count < lengthFollows ? 0 : integerObjectSize(Integer::fromUnsigned(count));
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    // Writes the low `width` bytes of `value`, most significant first; 300 at width 2 gives 0x01
    // 0x2C.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void putInteger(std::vector<std::uint8_t>& out, Integer value) {
    if (value.negative()) {
        // Negative values always take 8 bytes, so their two's-complement bits read back as the
        // same signed number.
        out.push_back(static_cast<std::uint8_t>(integerType << 4 | widthExponent(8)));
        putBigEndian(out, value.bits(), 8);
    } else if (value.bits() >= signedLimit) {
        out.push_back(static_cast<std::uint8_t>(integerType << 4 | widthExponent(16)));
        // The upper 8 bytes of a 16-byte integer are zero; the decoder refuses any other upper
        // half.
        putBigEndian(out, 0, 8);
        putBigEndian(out, value.bits(), 8);
    } else {
        const int width = widthFor(value.bits());
        out.push_back(static_cast<std::uint8_t>(integerType << 4 | widthExponent(width)));
        putBigEndian(out, value.bits(), width);
    }
}

void putMarker(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t count) {
    // For a data object of 3 bytes the marker is 0x43; for 20 bytes it is 0x4F followed by the
    // integer 0x10 0x14.
    if (count < lengthFollows) {
        out.push_back(static_cast<std::uint8_t>(type << 4 | count));
    } else {
        out.push_back(static_cast<std::uint8_t>(type << 4 | lengthFollows));
        putInteger(out, Integer::fromUnsigned(count));
    }
}

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Only used with widths of at most 8, which the callers check or choose.
        value = value << 8 | bytes[i];
    }
    return value;
}

} // namespace

// MARK: Values

std::optional<std::int64_t> Integer::asSigned() const {
    // A negative value's bits are already two's complement, so the cast yields the value itself.
    if (!negative_ && bits_ >= signedLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::asUnsigned() const {
    return negative_ ? std::nullopt : std::optional<std::uint64_t>(bits_);
}

bool operator==(const Value& a, const Value& b) {
    // Equal indices mean both sides hold the same alternative, so dereferencing the other side's
    // pointer below is valid.
    if (a.storage.index() != b.storage.index()) {
        return false;
    }
    if (const Data* data = a.data()) {
        return std::equal(data->begin(), data->end(), b.data()->begin(), b.data()->end());
    }
    if (const Integer* integer = a.integer()) {
        return *integer == *b.integer();
    }
    if (const Array* array = a.array()) {
        return *array == *b.array();
    }
    return *a.dictionary() == *b.dictionary();
}

const Value* find(const Dictionary& dictionary, std::string_view key) {
    // A linear scan that returns the first entry with the key.
    for (const auto& [name, value] : dictionary) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// MARK: Encoding

Encoder::Encoder(const Dictionary& top) {
    // The top dictionary becomes object 0, which the trailer names as the top object. All objects
    // must be listed before any size can be known, because containers' sizes depend on the
    // reference width.
    add(top);
    // The largest reference is the last object's index: 300 objects give index 299, so references
    // take 2 bytes.
    referenceSize_ = widthFor(objects_.size() - 1);
    std::size_t offset = headerSize;
    std::size_t lastOffset = offset;
    for (const Object& object : objects_) {
        lastOffset = offset;
        offset += objectSize(object);
    }
    // Objects are laid out in order, so the last object's offset is the largest one the table
    // holds, and it decides the offset width.
    offsetSize_ = widthFor(lastOffset);
    tableOffset_ = offset;
    // The offset table starts right after the last object, and the trailer follows it.
    size_ = tableOffset_ + objects_.size() * static_cast<std::size_t>(offsetSize_) + trailerSize;
}

std::size_t Encoder::add(const Value& value) {
    if (const Integer* integer = value.integer()) {
        // Scalars are leaves and have no references.
        objects_.push_back({Kind::integer, *integer, {}, 0, 0});
        return objects_.size() - 1;
    }
    if (const Data* data = value.data()) {
        objects_.push_back({Kind::data, {}, *data, 0, 0});
        return objects_.size() - 1;
    }
    if (const Array* array = value.array()) {
        return add(*array);
    }
    return add(*value.dictionary());
}

std::size_t Encoder::add(const Array& array) {
    const std::size_t index = objects_.size();
    const std::size_t first = references_.size();
    objects_.push_back({Kind::array, {}, {}, first, array.size()});
    // The container's reference slots are reserved before its children are added. Children append
    // their own references after these slots, so the container's range stays contiguous. Slots are
    // filled by index, because a later resize may move the storage.
    references_.resize(first + array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        references_[first + i] = add(array[i]);
    }
    return index;
}

std::size_t Encoder::add(const Dictionary& dictionary) {
    const std::size_t index = objects_.size();
    const std::size_t count = dictionary.size();
    const std::size_t first = references_.size();
    // A dictionary holds 2 × count references: all keys first, then the values in the same order.
    objects_.push_back({Kind::dictionary, {}, {}, first, 2 * count});
    references_.resize(first + 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view key = dictionary[i].first;
        // The keys are pushed as consecutive objects before any value. Each key view points at the
        // caller's key characters.
        references_[first + i] = objects_.size();
        objects_.push_back({Kind::key,
                            {},
                            Data(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                            0,
                            0});
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Value i pairs with key i, `count` slots later.
        references_[first + count + i] = add(dictionary[i].second);
    }
    return index;
}

std::size_t Encoder::objectSize(const Object& object) const {
    switch (object.kind) {
    case Kind::integer:
        return integerObjectSize(object.integer);
    case Kind::data:
    case Kind::key:
        return 1 + lengthSize(object.bytes.size()) + object.bytes.size();
    case Kind::array:
        // The marker's count for an array is its element count.
        return 1 + lengthSize(object.references) + object.references * referenceSize_;
    case Kind::dictionary:
        // The marker counts pairs while the body holds both halves: 3 entries give count 3 and 6
        // references.
        return 1 + lengthSize(object.references / 2) + object.references * referenceSize_;
    }
    return 0;
}

void Encoder::appendTo(std::vector<std::uint8_t>& out) const {
    out.reserve(out.size() + size_);
    // Offsets are measured from the body's own start, so they stay right when `out` already holds
    // bytes.
    const std::size_t start = out.size();
    out.insert(out.end(), magic.begin(), magic.end());
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
        offsets.push_back(out.size() - start);
        switch (object.kind) {
        case Kind::integer:
            putInteger(out, object.integer);
            break;
        case Kind::data:
        case Kind::key:
            putMarker(out, object.kind == Kind::data ? dataType : asciiType, object.bytes.size());
            out.insert(out.end(), object.bytes.begin(), object.bytes.end());
            break;
        case Kind::array:
        case Kind::dictionary:
            putMarker(out, object.kind == Kind::array ? arrayType : dictionaryType,
                      object.kind == Kind::array ? object.references : object.references / 2);
            for (std::size_t i = 0; i < object.references; ++i) {
                putBigEndian(out, references_[object.firstReference + i], referenceSize_);
            }
            break;
        }
    }
    for (const std::uint64_t offset : offsets) {
        putBigEndian(out, offset, offsetSize_);
    }
    out.insert(out.end(), 6, 0); // unused, then the sort version
    out.push_back(static_cast<std::uint8_t>(offsetSize_));
    out.push_back(static_cast<std::uint8_t>(referenceSize_));
    putBigEndian(out, objects_.size(), 8);
    // Index 0, since the constructor added the top dictionary first.
    putBigEndian(out, 0, 8); // the top object
    putBigEndian(out, tableOffset_, 8);
}

// MARK: Decoding

namespace {

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> body, std::span<const std::string_view> knownKeys,
            std::string& reason)
        : body_(body), knownKeys_(knownKeys), reason_(reason), budget_(body.size()) {}

    std::optional<Dictionary> run() {
        // The body must hold at least the 8-byte header and the 32-byte trailer, and it must start
        // with the magic.
        if (body_.size() < headerSize + trailerSize ||
            !std::equal(magic.begin(), magic.end(), body_.begin())) {
            return failed("not a binary property list");
        }
        const std::uint8_t* trailer = body_.data() + body_.size() - trailerSize;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        count_ = readBigEndian(trailer + 8, 8);
        const std::uint64_t top = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        // The last byte before the trailer. The offset table must end there.
        const std::uint64_t tableRoom = body_.size() - trailerSize;
        // `tableOffset_ > tableRoom` is tested before the subtraction so that it cannot wrap. The
        // last test makes `count_` entries of `offsetSize_` bytes fit between the table's start
        // and the trailer, so every table read in `header` stays in bounds.
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 ||
            count_ < 1 || top >= count_ || tableOffset_ < headerSize || tableOffset_ > tableRoom ||
            count_ > (tableRoom - tableOffset_) / offsetSize_) {
            return failed("bad trailer");
        }
        Value value;
        // The top object is at depth 1, matching `maximumDepth`'s counting.
        if (!decodeObject(top, 1, value)) {
            return std::nullopt;
        }
        if (value.dictionary() == nullptr) {
            return failed("top level is not a dictionary");
        }
        return std::move(std::get<Dictionary>(value.storage));
    }

private:
    struct Header {
        std::uint8_t type = 0;
        std::uint8_t info = 0;    // the marker's low nibble
        std::uint64_t length = 0; // the count of a sized object
        std::size_t content = 0;  // where its bytes or references begin
    };

    std::nullopt_t failed(const char* why) {
        reason_ = why;
        return std::nullopt;
    }
    bool fail(const char* why) {
        reason_ = why;
        return false;
    }

    // Whether `count` items of `unit` bytes from `start` stay inside the objects.
    bool fits(std::size_t start, std::uint64_t count, std::size_t unit) const {
        // Objects end at the offset table, so nothing may reach into the table or the trailer.
        // Dividing instead of multiplying keeps a huge `count` from overflowing.
        return start <= tableOffset_ && count <= (tableOffset_ - start) / unit;
    }

    bool reference(std::size_t at, std::uint64_t& index) {
        index = readBigEndian(body_.data() + at, referenceSize_);
        // Callers have already checked with `fits` that the reference bytes lie inside the object
        // region.
        return index < count_ || fail("reference out of range");
    }

    bool header(std::uint64_t index, Header& header) {
        // `index < count_` holds here (the top is checked in `run`, other indices in `reference`),
        // so this read stays inside the table.
        const std::uint64_t offset =
            readBigEndian(body_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
        if (offset < headerSize || offset >= tableOffset_) {
            return fail("offset out of range");
        }
        const std::uint8_t marker = body_[offset];
        header.type = marker >> 4;
        header.info = marker & 0xF;
        header.length = header.info;
        header.content = offset + 1;
        // An integer's low nibble is a width exponent, not a length, so no length object follows
        // it.
        if (header.type == integerType || header.info != lengthFollows) {
            return true;
        }
        // The length: an integer object of 1, 2, 4 or 8 bytes, not negative.
        const std::size_t at = header.content;
        if (!fits(at, 1, 1)) {
            return fail("object out of range");
        }
        const std::uint8_t lengthMarker = body_[at];
        // Only exponents 0 to 3 (1 to 8 bytes) are accepted, so `readBigEndian` never gets more
        // than 8 bytes.
        if (lengthMarker >> 4 != integerType || (lengthMarker & 0xF) > 3) {
            return fail("bad length");
        }
        const std::size_t width = std::size_t{1} << (lengthMarker & 0xF);
        if (!fits(at + 1, width, 1)) {
            return fail("object out of range");
        }
        header.length = readBigEndian(body_.data() + at + 1, width);
        // An 8-byte integer is signed, so a top bit set would mean a negative length.
        if (width == 8 && header.length >= signedLimit) {
            return fail("bad length");
        }
        header.content = at + 1 + width;
        return true;
    }

    bool decodeObject(std::uint64_t index, int depth, Value& out) {
        // Each call is one visit, including repeated visits of a shared object, so fan-out through
        // shared references cannot grow past the body's size.
        if (++visited_ > budget_) {
            return fail("too many values");
        }
        Header h;
        if (!header(index, h)) {
            return false;
        }
        switch (h.type) {
        case integerType:
            return decodeInteger(h, out);
        case dataType:
            if (!fits(h.content, h.length, 1)) {
                return fail("object out of range");
            }
            // The data stays a view into `body`; nothing is copied.
            out = Value(Data(body_.data() + h.content, h.length));
            return true;
        case arrayType:
        case dictionaryType:
            return decodeContainer(index, depth, h, out);
        default:
            return fail("unsupported object type");
        }
    }

    bool decodeInteger(const Header& h, Value& out) {
        // 1, 2 and 4 bytes are unsigned, 8 bytes signed, 16 bytes only when the value fits
        // 64 unsigned bits.
        if (h.info > 4) {
            return fail("integer out of range");
        }
        // Exponent 4 gives 16 bytes; 0 to 3 give 1 to 8 bytes.
        const std::size_t width = std::size_t{1} << h.info;
        if (!fits(h.content, width, 1)) {
            return fail("object out of range");
        }
        const std::uint8_t* bytes = body_.data() + h.content;
        if (width == 16) {
            if (readBigEndian(bytes, 8) != 0) {
                return fail("integer out of range");
            }
            out = Value(Integer::fromUnsigned(readBigEndian(bytes + 8, 8)));
        } else if (width == 8) {
            out = Value(Integer::fromSigned(static_cast<std::int64_t>(readBigEndian(bytes, 8))));
        } else {
            out = Value(Integer::fromUnsigned(readBigEndian(bytes, width)));
        }
        return true;
    }

    bool decodeContainer(std::uint64_t index, int depth, const Header& h, Value& out) {
        // Only the containers above this one are searched. The slot at `depth - 1` still holds a
        // stale entry from an earlier sibling path and is excluded.
        if (std::find(ancestors_.begin(), ancestors_.begin() + (depth - 1), index) !=
            ancestors_.begin() + (depth - 1)) {
            return fail("cycle");
        }
        if (depth > maximumDepth) {
            return fail("nested too deeply");
        }
        const bool isArray = h.type == arrayType;
        const std::uint64_t references = isArray ? h.length : 2 * h.length;
        // The length test comes first and guards the doubling for dictionaries. `fits` then checks
        // that every reference lies before the offset table.
        if (h.length > std::numeric_limits<std::uint64_t>::max() / 2 ||
            !fits(h.content, references, referenceSize_)) {
            return fail("object out of range");
        }
        // Every entry will be visited, so a container that claims more than the budget has left
        // is refused before anything is made for its entries.
        if (references > budget_ - visited_) {
            return fail("too many values");
        }
        // Recorded only after every check passes, so a failed container leaves no entry behind.
        ancestors_[depth - 1] = index;
        return isArray ? decodeArray(depth, h, out) : decodeDictionary(depth, h, out);
    }

    bool decodeArray(int depth, const Header& h, Value& out) {
        // Allocating `h.length` elements up front is bounded by the budget check in
        // `decodeContainer`.
        Array array(h.length);
        for (std::uint64_t i = 0; i < h.length; ++i) {
            std::uint64_t element = 0;
            if (!reference(h.content + i * referenceSize_, element) ||
                !decodeObject(element, depth + 1, array[i])) {
                return false;
            }
        }
        out = Value(std::move(array));
        return true;
    }

    bool decodeDictionary(int depth, const Header& h, Value& out) {
        const std::size_t count = h.length;
        // Every key is decoded, even an unknown one, so duplicate and non-ASCII keys are refused
        // across the whole dictionary.
        std::vector<std::string_view> keys(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t key = 0;
            if (!reference(h.content + i * referenceSize_, key) || !decodeKey(key, keys[i])) {
                return false;
            }
        }
        // Duplicates are found in a sorted copy, so the result keeps the body's entry order.
        std::vector<std::string_view> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            return fail("duplicate key");
        }
        Dictionary dictionary;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t value = 0;
            // A skipped entry's value reference is still range-checked, but the value is neither
            // decoded nor charged to the budget.
            if (!reference(h.content + (count + i) * referenceSize_, value)) {
                return false;
            }
            if (std::find(knownKeys_.begin(), knownKeys_.end(), keys[i]) == knownKeys_.end()) {
                continue;
            }
            // The entry is added first so that its value can be decoded in place.
            dictionary.emplace_back(keys[i], Value());
            if (!decodeObject(value, depth + 1, dictionary.back().second)) {
                return false;
            }
        }
        out = Value(std::move(dictionary));
        return true;
    }

    bool decodeKey(std::uint64_t index, std::string_view& key) {
        // Key lookups count as visits too, so a dictionary whose keys all share one string object
        // still spends budget.
        if (++visited_ > budget_) {
            return fail("too many values");
        }
        Header h;
        if (!header(index, h)) {
            return false;
        }
        if (h.type != asciiType) {
            return fail("key is not an ASCII string");
        }
        if (!fits(h.content, h.length, 1)) {
            return fail("object out of range");
        }
        key = std::string_view(reinterpret_cast<const char*>(body_.data() + h.content), h.length);
        // An ASCII object may only hold bytes below 0x80; any byte with the high bit set is
        // refused.
        if (std::any_of(key.begin(), key.end(), [](char c) { return (c & 0x80) != 0; })) {
            return fail("key is not an ASCII string");
        }
        return true;
    }

    std::span<const std::uint8_t> body_;
    std::span<const std::string_view> knownKeys_;
    std::string& reason_;
    std::size_t budget_;
    std::size_t visited_ = 0;
    std::size_t offsetSize_ = 1;
    std::size_t referenceSize_ = 1;
    std::uint64_t count_ = 0;
    std::uint64_t tableOffset_ = 0;
    // The containers on the path to the object being decoded.
    std::array<std::uint64_t, maximumDepth> ancestors_{};
};

} // namespace

std::optional<Dictionary> decode(std::span<const std::uint8_t> body,
                                 std::span<const std::string_view> knownKeys, std::string& reason) {
    // `reason` is written only when decoding fails; after a success it keeps whatever it held
    // before.
    return Decoder(body, knownKeys, reason).run();
}

} // namespace SwitcherApp::bplist
