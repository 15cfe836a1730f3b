/*
 * Turns preview commands and replies into framed binary property lists and reads them back.
 * Writing goes from `commandDictionary` or `replyDictionary` to `buildFrame`, which puts a 4-byte
 * big-endian length before the encoded body. Reading goes from `readBody`, which checks the length
 * against the caller's limit before allocating, through `decodedBody` to `decodeCommand` or
 * `decodeReply`. Those check each field's type and range and keep the first failure's reason. A
 * decoded reply's pixels point into the body buffer, which they keep alive, so nothing is copied.
 */
#include "SwitcherApp/PreviewWire.h"

#include "SwitcherApp/BinaryPropertyList.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace SwitcherApp {

using bplist::Dictionary;
using bplist::Integer;
using bplist::Value;

namespace {

// The keys handed to `bplist::decode` with a command body.
constexpr std::array<std::string_view, 6> commandKeys{"serial", "inventoryIDs", "window",
                                                      "pid",    "width",        "height"};
// A reply's own keys and those of its owners.
constexpr std::array<std::string_view, 9> replyKeys{
    "serial", "phase", "error", "windows", "width", "height", "pixels", "window", "pid"};

using Failure = PreviewWire::Failure;

// ---- Messages as dictionaries, fields in the order of the protocol, absent ones left out.

Dictionary commandDictionary(const PreviewCommand& command) {
    // Every command field is written, even the zeros of an inventory request, since a command has
    // no optional field.
    bplist::Array ids;
    ids.reserve(command.inventoryIDs.size());
    for (const std::uint32_t id : command.inventoryIDs) {
        ids.emplace_back(Integer::fromUnsigned(id));
    }
    return {
        {"serial", Integer::fromUnsigned(command.serial)},
        {"inventoryIDs", std::move(ids)},
        {"window", Integer::fromUnsigned(command.window)},
        {"pid", Integer::fromSigned(command.pid)},
        {"width", Integer::fromSigned(command.width)},
        {"height", Integer::fromSigned(command.height)},
    };
}

Dictionary replyDictionary(const PreviewReply& reply) {
    Dictionary fields;
    // At most seven top-level fields: serial, phase, error, windows, width, height and pixels.
    fields.reserve(7);
    fields.emplace_back("serial", Integer::fromUnsigned(reply.serial));
    if (reply.phase) {
        fields.emplace_back("phase", Integer::fromSigned(*reply.phase));
    }
    fields.emplace_back("error", Integer::fromSigned(reply.error));
    if (reply.windows) {
        bplist::Array owners;
        owners.reserve(reply.windows->size());
        for (const PreviewOwner& owner : *reply.windows) {
            owners.emplace_back(Dictionary{{"window", Integer::fromUnsigned(owner.window)},
                                           {"pid", Integer::fromSigned(owner.pid)}});
        }
        fields.emplace_back("windows", std::move(owners));
    }
    fields.emplace_back("width", Integer::fromSigned(reply.width));
    fields.emplace_back("height", Integer::fromSigned(reply.height));
    if (reply.pixels) {
        // The span does not own the bytes, so `reply` must outlive the dictionary and its
        // encoding.
        fields.emplace_back("pixels", reply.pixels->span());
    }
    return fields;
}

std::optional<Failure> buildFrame(const Dictionary& body, std::vector<std::uint8_t>& frame) {
    // Cleared first, so a refused body leaves `frame` empty rather than holding a previous frame.
    frame.clear();
    const bplist::Encoder encoder(body);
    const std::size_t length = encoder.size();
    if (!PreviewWire::lengthAllowed(length, PreviewWire::maximumBody)) {
        return Failure::invalid("a body of " + std::to_string(length) + " bytes is not written");
    }
    frame.reserve(PreviewWire::prefixSize + length);
    // Shifts of 24, 16, 8 and 0 give the big-endian prefix: a length of 300 becomes the bytes 00
    // 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    encoder.appendTo(frame);
    return std::nullopt;
}

// ---- Typed fields.

template <class T> constexpr const char* typeName() {
    // Only names the type in `wrongType` reasons; any type not listed, such as the signed 64-bit
    // fields, is "an Int".
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "a UInt64";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "a UInt32";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "an Int32";
    } else {
        return "an Int";
    }
}

// Nothing when the value is not an integer or does not fit `T`: for `std::uint32_t`, 4294967296 is
// refused.
template <class T> std::optional<T> integerAs(const Value& value) {
    const Integer* integer = value.integer();
    if (integer == nullptr) {
        return std::nullopt;
    }
    if constexpr (std::is_unsigned_v<T>) {
        const auto number = integer->asUnsigned();
        if (!number || *number > std::numeric_limits<T>::max()) {
            return std::nullopt;
        }
        return static_cast<T>(*number);
    } else {
        const auto number = integer->asSigned();
        if (!number || *number < std::numeric_limits<T>::min() ||
            *number > std::numeric_limits<T>::max()) {
            return std::nullopt;
        }
        return static_cast<T>(*number);
    }
}

bool missing(std::string_view key, std::string& reason) {
    reason = "missing \"" + std::string(key) + "\"";
    return false;
}

bool wrongType(std::string_view key, const char* type, std::string& reason) {
    reason = "\"" + std::string(key) + "\" is not " + type;
    return false;
}

// `out` is written only on success; on failure `reason` names the key and, for a bad value, the
// type expected.
template <class T>
bool integerField(const Dictionary& fields, std::string_view key, T& out, std::string& reason) {
    const Value* value = bplist::find(fields, key);
    if (value == nullptr) {
        return missing(key, reason);
    }
    const auto number = integerAs<T>(*value);
    if (!number) {
        return wrongType(key, typeName<T>(), reason);
    }
    out = *number;
    return true;
}

template <class T>
bool optionalIntegerField(const Dictionary& fields, std::string_view key, std::optional<T>& out,
                          std::string& reason) {
    // An absent key succeeds and leaves `out` empty, but a present key of the wrong type fails the
    // whole message.
    if (bplist::find(fields, key) == nullptr) {
        return true;
    }
    T number{};
    if (!integerField(fields, key, number, reason)) {
        return false;
    }
    out = number;
    return true;
}

bool ownerFromValue(const Value& value, PreviewOwner& owner, std::string& reason) {
    // Each element of "windows" must be a dictionary holding a UInt32 "window" and an Int32 "pid";
    // one bad element fails the reply.
    const Dictionary* fields = value.dictionary();
    if (fields == nullptr) {
        return wrongType("windows", "an array of owners", reason);
    }
    return integerField(*fields, "window", owner.window, reason) &&
           integerField(*fields, "pid", owner.pid, reason);
}

template <class Message>
PreviewWire::Received<Message> decodedBody(PreviewWire::Received<SharedBytes> body,
                                           std::optional<Message> (*decode)(const SharedBytes&,
                                                                            std::string&)) {
    // A read failure is passed on as it is, and a clean end (neither message nor failure) stays a
    // clean end.
    if (!body.message) {
        return {std::nullopt, std::move(body.failure)};
    }
    std::string reason;
    auto message = decode(*body.message, reason);
    if (!message) {
        // Any decoding failure becomes `invalidFrame` with the decoder's reason.
        return {std::nullopt, Failure::invalid(std::move(reason))};
    }
    return {std::move(message), std::nullopt};
}

std::optional<PreviewCommand> decodeCommandBody(const SharedBytes& body, std::string& reason) {
    // Adapts `decodeCommand`, which takes a span, to the signature `decodedBody` expects.
    return PreviewWire::decodeCommand(body.span(), reason);
}

} // namespace

// MARK: Values

Failure Failure::descriptor(int error, std::string_view what) {
    // Gives reasons such as "reading a frame failed: " followed by the system's text for `error`.
    return {Kind::system, error, std::string(what) + ": " + std::strerror(error)};
}

SharedBytes SharedBytes::adopt(std::vector<std::uint8_t> bytes) {
    // The aliasing pointer owns the vector and points at its first byte; `data` is read after the
    // move into `owner`, so it names the kept buffer.
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const std::size_t size = owner->size();
    const std::uint8_t* data = owner->data();
    return SharedBytes(std::shared_ptr<const std::uint8_t>(std::move(owner), data), size);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
    // A size of 0 skips `memcmp`, since either pointer may then be null.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

PreviewReply PreviewReply::progress(std::uint64_t serial, std::int64_t phase) {
    PreviewReply reply;
    reply.serial = serial;
    // The error is left 0, as a progress reply requires.
    reply.phase = phase;
    return reply;
}

PreviewReply PreviewReply::finalReply(std::uint64_t serial, std::int64_t error) {
    PreviewReply reply;
    reply.serial = serial;
    // Leaving `phase` empty is what makes this reply final.
    reply.error = error;
    return reply;
}

// MARK: Bodies

std::optional<Failure> PreviewWire::frame(const PreviewCommand& command,
                                          std::vector<std::uint8_t>& frame) {
    return buildFrame(commandDictionary(command), frame);
}

std::optional<Failure> PreviewWire::frame(const PreviewReply& reply,
                                          std::vector<std::uint8_t>& frame) {
    return buildFrame(replyDictionary(reply), frame);
}

std::optional<PreviewCommand> PreviewWire::decodeCommand(std::span<const std::uint8_t> body,
                                                         std::string& reason) {
    const auto fields = bplist::decode(body, commandKeys, reason);
    // `bplist::decode` has set `reason` already.
    if (!fields) {
        return std::nullopt;
    }
    PreviewCommand command;
    if (!integerField(*fields, "serial", command.serial, reason)) {
        return std::nullopt;
    }
    // Checked here rather than by `integerField` because it is an array; one element outside
    // UInt32 refuses the whole command.
    const Value* ids = bplist::find(*fields, "inventoryIDs");
    if (ids == nullptr) {
        missing("inventoryIDs", reason);
        return std::nullopt;
    }
    if (ids->array() == nullptr) {
        wrongType("inventoryIDs", "an array", reason);
        return std::nullopt;
    }
    command.inventoryIDs.reserve(ids->array()->size());
    for (const Value& id : *ids->array()) {
        const auto number = integerAs<std::uint32_t>(id);
        if (!number) {
            wrongType("inventoryIDs", "an array of UInt32", reason);
            return std::nullopt;
        }
        command.inventoryIDs.push_back(*number);
    }
    // The checks short-circuit, so `reason` names the first field that fails, in protocol order.
    if (!integerField(*fields, "window", command.window, reason) ||
        !integerField(*fields, "pid", command.pid, reason) ||
        !integerField(*fields, "width", command.width, reason) ||
        !integerField(*fields, "height", command.height, reason)) {
        return std::nullopt;
    }
    return command;
}

std::optional<PreviewReply> PreviewWire::decodeReply(const SharedBytes& body, std::string& reason) {
    const auto fields = bplist::decode(body.span(), replyKeys, reason);
    if (!fields) {
        return std::nullopt;
    }
    PreviewReply reply;
    if (!integerField(*fields, "serial", reply.serial, reason) ||
        !optionalIntegerField(*fields, "phase", reply.phase, reason) ||
        !integerField(*fields, "error", reply.error, reason)) {
        return std::nullopt;
    }
    if (const Value* windows = bplist::find(*fields, "windows")) {
        if (windows->array() == nullptr) {
            wrongType("windows", "an array", reason);
            return std::nullopt;
        }
        // Sized up front and filled in place; a failure part way through discards the whole reply.
        std::vector<PreviewOwner> owners(windows->array()->size());
        for (std::size_t i = 0; i < owners.size(); ++i) {
            if (!ownerFromValue((*windows->array())[i], owners[i], reason)) {
                return std::nullopt;
            }
        }
        reply.windows = std::move(owners);
    }
    if (!integerField(*fields, "width", reply.width, reason) ||
        !integerField(*fields, "height", reply.height, reason)) {
        return std::nullopt;
    }
    if (const Value* pixels = bplist::find(*fields, "pixels")) {
        const bplist::Data* data = pixels->data();
        if (data == nullptr) {
            wrongType("pixels", "data", reason);
            return std::nullopt;
        }
        // The aliasing pointer shares ownership of the whole body while pointing at the pixel
        // bytes, so holding the pixels keeps the entire body alive.
        reply.pixels = SharedBytes(std::shared_ptr<const std::uint8_t>(body.owner(), data->data()),
                                   data->size());
    }
    return reply;
}

// MARK: Frames

std::optional<std::size_t> PreviewWire::BufferSource::readSome(std::uint8_t* buffer,
                                                               std::size_t size) {
    // Once the buffer is used up every call answers 0, the end of the stream.
    const std::size_t count = std::min(size, bytes_.size());
    std::copy_n(bytes_.begin(), count, buffer);
    bytes_ = bytes_.subspan(count);
    return count;
}

PreviewWire::Received<SharedBytes> PreviewWire::readBody(Source& source, std::size_t limit) {
    std::array<std::uint8_t, prefixSize> prefix{};
    std::size_t got = 0;
    // Loops because `readSome` may return fewer bytes than asked.
    while (got < prefixSize) {
        const auto count = source.readSome(prefix.data() + got, prefixSize - got);
        if (!count) {
            // `errno` is read straight after the failed read, before anything else can change it.
            return {std::nullopt, Failure::descriptor(errno, "reading a frame failed")};
        }
        if (*count == 0) {
            // Only an end before the first prefix byte is a clean end; an end after some of them
            // is a broken frame.
            if (got == 0) {
                return {}; // the clean end
            }
            return {std::nullopt, Failure::invalid("the stream ended inside a length prefix")};
        }
        got += *count;
    }
    // The prefix bytes 00 00 01 2C assemble to 300.
    const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) << 24 |
                                 static_cast<std::uint32_t>(prefix[1]) << 16 |
                                 static_cast<std::uint32_t>(prefix[2]) << 8 | prefix[3];
    // Checked before allocating, so a prefix of FF FF FF FF (about 4 GiB) or of 0 is refused
    // without allocating anything.
    if (!lengthAllowed(length, limit)) {
        return {std::nullopt, Failure::invalid("a body of " + std::to_string(length) +
                                               " bytes is outside 1..." + std::to_string(limit))};
    }
    // Left uninitialized because the loop below fills every byte or the body is dropped.
    std::shared_ptr<std::uint8_t[]> body = std::make_shared_for_overwrite<std::uint8_t[]>(length);
    got = 0;
    while (got < length) {
        const auto count = source.readSome(body.get() + got, length - got);
        if (!count) {
            return {std::nullopt, Failure::descriptor(errno, "reading a frame failed")};
        }
        if (*count == 0) {
            // A stream that ends after a valid prefix is never a clean end.
            return {std::nullopt, Failure::invalid("the stream ended inside a body")};
        }
        got += *count;
    }
    // Taken before `body` is moved, since the moved-from pointer would be null.
    std::uint8_t* data = body.get();
    return {SharedBytes(std::shared_ptr<const std::uint8_t>(std::move(body), data), length),
            std::nullopt};
}

PreviewWire::Received<PreviewCommand> PreviewWire::readCommand(Source& source, std::size_t limit) {
    // With the default limit, command bodies over 4,096 bytes are refused before they are read.
    return decodedBody<PreviewCommand>(readBody(source, limit), &decodeCommandBody);
}

PreviewWire::Received<PreviewReply> PreviewWire::readReply(Source& source, std::size_t limit) {
    // Replies are limited to `replyLimit`, 2 MiB, by default.
    return decodedBody<PreviewReply>(readBody(source, limit), &PreviewWire::decodeReply);
}

} // namespace SwitcherApp
