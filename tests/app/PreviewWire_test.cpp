/*
 * Tests PreviewWire, which frames each command or reply as a four-byte big-endian body length
 * followed by a binary property list body. Helpers build messages and hand-made bodies, then read
 * them back through a BufferSource over bytes or through pipe descriptors. The reads are checked
 * for round trips, exact field order and rejection messages. The tests also check that length
 * limits are enforced from the prefix alone, before any body is read or allocated, and that
 * writers refuse what readers would refuse. Further tests cover image conversion and the stored
 * fuzz seeds.
 */
#include "SwitcherApp/PreviewWire.h"

#include "SwitcherApp/BinaryPropertyList.h"
#include "fuzz/PreviewFrames.h"
#include "platform/Image.h"
#include "platform/posix/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace SwitcherApp;
using Failure = PreviewWire::Failure;

namespace {

// One past the largest UInt32, used to push window IDs and inventory IDs just out of range.
constexpr std::uint64_t twoTo32 = std::uint64_t{1} << 32;

// Byte values cycle through 0 to 250, so neighbouring bytes differ and a shifted or truncated copy
// would not compare equal.
SharedBytes pixelBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    }
    return SharedBytes::adopt(std::move(bytes));
}

// Builds a capture command; inventoryIDs keeps its default, so the frame still carries it as an
// empty array.
PreviewCommand capture(std::uint64_t serial, std::uint32_t window, std::int32_t pid,
                       std::int64_t width, std::int64_t height) {
    PreviewCommand command;
    command.serial = serial;
    command.window = window;
    command.pid = pid;
    command.width = width;
    command.height = height;
    return command;
}

// Builds an inventory command; window, pid, width and height keep their defaults but are still
// framed.
PreviewCommand inventory(std::uint64_t serial, std::vector<std::uint32_t> ids) {
    PreviewCommand command;
    command.serial = serial;
    command.inventoryIDs = std::move(ids);
    return command;
}

// Four bytes per pixel, computed in int64 before the cast: 4×3 gives 48 bytes and 672×378 gives
// 1,016,064.
PreviewReply captured(std::uint64_t serial, std::int64_t width, std::int64_t height) {
    PreviewReply reply = PreviewReply::finalReply(serial, PreviewError::success);
    reply.width = width;
    reply.height = height;
    reply.pixels = pixelBytes(static_cast<std::size_t>(width * height * 4));
    return reply;
}

PreviewReply listed(std::uint64_t serial, std::vector<PreviewOwner> owners) {
    PreviewReply reply = PreviewReply::finalReply(serial, PreviewError::success);
    reply.windows = std::move(owners);
    return reply;
}

// The reason is streamed only when the expectation fails, so failure is dereferenced only when it
// holds a value.
template <class Message> std::vector<std::uint8_t> frameOf(const Message& message) {
    std::vector<std::uint8_t> frame;
    const auto failure = PreviewWire::frame(message, frame);
    EXPECT_FALSE(failure) << failure->reason;
    return frame;
}

// A frame around a body of any dictionary.
std::vector<std::uint8_t> frameAround(const bplist::Dictionary& body) {
    // Writes the length prefix by hand instead of calling PreviewWire::frame, so bodies with
    // missing or out-of-range fields can reach the readers. For example, a 300-byte body gets the
    // prefix 00 00 01 2C.
    const bplist::Encoder encoder(body);
    std::vector<std::uint8_t> frame;
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(encoder.size() >> shift));
    }
    encoder.appendTo(frame);
    return frame;
}

// The same big-endian prefix with no body after it; 4,097 becomes 00 00 10 01.
std::vector<std::uint8_t> prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The keys of a frame's body, in order.
std::vector<std::string> keysOf(const std::vector<std::uint8_t>& frame) {
    // Decodes with every key either message kind can carry, skipping the prefix. The keys come
    // back in the order the body stores them, and value() assumes the decode succeeded.
    const std::vector<std::string_view> all{"serial",  "inventoryIDs", "window", "pid",
                                            "width",   "height",       "phase",  "error",
                                            "windows", "pixels"};
    std::string reason;
    const auto fields =
        bplist::decode(std::span(frame).subspan(PreviewWire::prefixSize), all, reason);
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields.value()) {
        keys.emplace_back(key);
    }
    return keys;
}

// u64 of 2^63 gives a value no signed field can hold, while s64(-1) gives one that unsigned fields
// refuse.
bplist::Value u64(std::uint64_t value) {
    return bplist::Integer::fromUnsigned(value);
}
bplist::Value s64(std::int64_t value) {
    return bplist::Integer::fromSigned(value);
}

} // namespace

// Every command frames all six command keys, even when a field is empty or left at its default.
// Replies omit phase, windows and pixels unless they carry them.
TEST(PreviewWire, MessagesRoundTripInTheirFieldOrderWithoutAbsentFields) {
    const std::vector<std::string> commandKeys{"serial", "inventoryIDs", "window",
                                               "pid",    "width",        "height"};
    for (const PreviewCommand& command :
         {inventory(1, {}), inventory(2, {100, 0, 0xFFFF'FFFF}),
          capture(std::numeric_limits<std::uint64_t>::max(), 4242, 501, 672, 378)}) {
        const auto frame = frameOf(command);
        EXPECT_EQ(keysOf(frame), commandKeys);
        PreviewWire::BufferSource source(frame);
        const auto read = PreviewWire::readCommand(source);
        ASSERT_TRUE(read.message) << read.failure->reason;
        EXPECT_EQ(*read.message, command);
        // Once the single frame is consumed, the next read reports a clean end rather than a
        // failure.
        EXPECT_TRUE(PreviewWire::readCommand(source).ended());
    }

    struct ReplyCase {
        PreviewReply reply;
        std::vector<std::string> keys;
    };
    // Each reply kind is paired with the exact keys its frame must list, in order.
    const std::vector<ReplyCase> replies = {
        {PreviewReply::progress(7, PreviewPhase::capturing),
         {"serial", "phase", "error", "width", "height"}},
        {PreviewReply::finalReply(7, -3801), {"serial", "error", "width", "height"}},
        {listed(8, {}), {"serial", "error", "windows", "width", "height"}},
        {listed(9, {{100, 501}, {0xFFFF'FFFF, -1}, {7, std::numeric_limits<std::int32_t>::max()}}),
         {"serial", "error", "windows", "width", "height"}},
        {captured(10, 4, 3), {"serial", "error", "width", "height", "pixels"}},
    };
    for (const ReplyCase& test : replies) {
        const auto frame = frameOf(test.reply);
        EXPECT_EQ(keysOf(frame), test.keys);
        PreviewWire::BufferSource source(frame);
        const auto read = PreviewWire::readReply(source);
        ASSERT_TRUE(read.message) << read.failure->reason;
        EXPECT_EQ(*read.message, test.reply);
    }
}

TEST(PreviewWire, BuildsTheFrameInOneBufferAndReadsPixelsWithoutCopyingThem) {
    const PreviewReply reply = captured(3, 672, 378);
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(PreviewWire::frame(reply, frame));
    // Equal capacity and size show the whole frame length was computed and reserved up front.
    EXPECT_EQ(frame.capacity(), frame.size()); // reserved once, never grown

    PreviewWire::BufferSource source(frame);
    const auto read = PreviewWire::readBody(source, PreviewWire::replyLimit);
    ASSERT_TRUE(read.message);
    const SharedBytes& body = *read.message;
    std::string reason;
    const auto decoded = PreviewWire::decodeReply(body, reason);
    ASSERT_TRUE(decoded) << reason;
    ASSERT_TRUE(decoded->pixels);
    // The decoded pixel span must lie entirely inside the body buffer, which shows it points into
    // the body rather than into a copy.
    EXPECT_GE(decoded->pixels->data(), body.data());
    EXPECT_LE(decoded->pixels->data() + decoded->pixels->size(), body.data() + body.size());
    EXPECT_EQ(*decoded, reply);
}

TEST(PreviewWire, RefusesBodiesWhoseFieldsAreMissingOrOutOfRange) {
    // Starts from a valid command body and swaps in one field's value. An empty key matches
    // nothing, so command("", {}) is the unchanged valid body.
    const auto command = [](const char* replace, bplist::Value value) {
        bplist::Dictionary fields{{"serial", u64(1)}, {"inventoryIDs", bplist::Array{}},
                                  {"window", u64(5)}, {"pid", s64(9)},
                                  {"width", s64(20)}, {"height", s64(10)}};
        for (auto& field : fields) {
            if (field.first == replace) {
                field.second = std::move(value);
            }
        }
        return fields;
    };
    // Removes one key from the valid body to produce each "missing" case.
    const auto without = [&](std::string_view key) {
        auto fields = command("", {});
        std::erase_if(fields, [&](const auto& field) { return field.first == key; });
        return fields;
    };
    struct Reject {
        bplist::Dictionary body;
        const char* reason;
    };
    const std::vector<Reject> commands = {
        {without("serial"), "missing \"serial\""},
        {without("inventoryIDs"), "missing \"inventoryIDs\""},
        {without("window"), "missing \"window\""},
        {without("pid"), "missing \"pid\""},
        {without("width"), "missing \"width\""},
        {without("height"), "missing \"height\""},
        {command("serial", s64(-1)), "\"serial\" is not a UInt64"},
        {command("window", s64(-1)), "\"window\" is not a UInt32"},
        {command("window", u64(twoTo32)), "\"window\" is not a UInt32"},
        {command("pid", s64(std::int64_t{1} << 31)), "\"pid\" is not an Int32"},
        {command("pid", s64(-(std::int64_t{1} << 31) - 1)), "\"pid\" is not an Int32"},
        {command("width", u64(std::uint64_t{1} << 63)), "\"width\" is not an Int"},
        {command("height", bplist::Array{}), "\"height\" is not an Int"},
        {command("inventoryIDs", u64(3)), "\"inventoryIDs\" is not an array"},
        {command("inventoryIDs", bplist::Array{u64(1), u64(twoTo32)}),
         "\"inventoryIDs\" is not an array of UInt32"},
    };
    // Rejection reasons are compared as exact strings, so rewording a reader's message breaks this
    // table.
    for (const Reject& reject : commands) {
        const auto frame = frameAround(reject.body);
        PreviewWire::BufferSource source(frame);
        const auto read = PreviewWire::readCommand(source);
        ASSERT_TRUE(read.failure) << reject.reason;
        EXPECT_EQ(read.failure->kind, Failure::Kind::invalidFrame);
        EXPECT_EQ(read.failure->reason, reject.reason);
    }

    const std::vector<std::uint8_t> bytes{1, 2};
    // A minimal valid reply with the extra fields appended after the required ones.
    const auto reply = [](bplist::Dictionary extra) {
        bplist::Dictionary fields{
            {"serial", u64(1)}, {"error", s64(0)}, {"width", s64(0)}, {"height", s64(0)}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    };
    const std::vector<Reject> replies = {
        {{{"serial", u64(1)}, {"width", s64(0)}, {"height", s64(0)}}, "missing \"error\""},
        {reply({{"phase", u64(std::uint64_t{1} << 63)}}), "\"phase\" is not an Int"},
        {reply({{"windows", bplist::Dictionary{}}}), "\"windows\" is not an array"},
        {reply({{"windows", bplist::Array{u64(1)}}}), "\"windows\" is not an array of owners"},
        {reply({{"windows", bplist::Array{bplist::Dictionary{{"window", u64(1)}}}}}),
         "missing \"pid\""},
        {reply({{"windows",
                 bplist::Array{bplist::Dictionary{{"window", s64(-1)}, {"pid", s64(1)}}}}}),
         "\"window\" is not a UInt32"},
        {reply({{"pixels", u64(1)}}), "\"pixels\" is not data"},
    };
    for (const Reject& reject : replies) {
        const auto frame = frameAround(reject.body);
        PreviewWire::BufferSource source(frame);
        const auto read = PreviewWire::readReply(source);
        ASSERT_TRUE(read.failure) << reject.reason;
        EXPECT_EQ(read.failure->reason, reject.reason);
    }

    // Keys a message does not have are ignored, whatever they hold.
    auto extra = command("", {});
    // An unknown key holding a nested array of data must not make the reader fail.
    extra.emplace_back("future", bplist::Array{bplist::Data(bytes)});
    const auto frame = frameAround(extra);
    PreviewWire::BufferSource source(frame);
    EXPECT_TRUE(PreviewWire::readCommand(source).message);
}

namespace {

// A command body of exactly `size` bytes, padded with data under a key commands do not have.
bplist::Dictionary commandOfSize(std::size_t size, std::vector<std::uint8_t>& padding) {
    // Grows the padding one byte at a time until the encoded body is exactly the requested size.
    // If a step jumps past the target, for example when the data length marker widens, the test
    // fails instead of looping forever.
    for (std::size_t pad = 0;; ++pad) {
        padding.assign(pad, 0xAB);
        bplist::Dictionary fields{{"serial", u64(1)},
                                  {"inventoryIDs", bplist::Array{}},
                                  {"window", u64(5)},
                                  {"pid", s64(9)},
                                  {"width", s64(20)},
                                  {"height", s64(10)},
                                  {"padding", bplist::Data(padding)}};
        const std::size_t encoded = bplist::Encoder(fields).size();
        if (encoded == size) {
            return fields;
        }
        if (encoded > size) {
            ADD_FAILURE() << "no padding gives " << size << " bytes";
            return fields;
        }
    }
}

std::vector<std::uint8_t> joined(std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace

// Each case runs a sequence of reads on one stream and then checks how many bytes are left. The
// leftover count shows whether a refused frame's body was consumed.
TEST(PreviewWire, FramesAreCheckedBeforeTheirBodiesAreRead) {
    std::vector<std::uint8_t> padding;
    const auto largest = frameAround(commandOfSize(PreviewWire::commandLimit, padding));
    const auto tooLarge = frameAround(commandOfSize(PreviewWire::commandLimit + 1, padding));
    const auto whole = frameOf(inventory(4, {1, 2}));
    const std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 1);

    enum class Outcome { message, ended, invalid };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::vector<Outcome> outcomes; // one read each
        std::size_t unread = 0;        // bytes the reads leave in the stream
        bool replies = false;          // read replies (limit 2 MiB), else commands (4,096)
    };
    const std::vector<Case> table = {
        {"empty stream", {}, {Outcome::ended}},
        {"length 0", joined({prefix(0), whole}), {Outcome::invalid}, whole.size()},
        {"4,096 bytes", largest, {Outcome::message, Outcome::ended}},
        {"4,097 bytes", tooLarge, {Outcome::invalid}, tooLarge.size() - 4},
        {"2 MiB + 1",
         joined({prefix(PreviewWire::maximumBody + 1), whole}),
         {Outcome::invalid},
         whole.size(),
         true},
        {"1 prefix byte", {0}, {Outcome::invalid}},
        {"3 prefix bytes", {0, 0, 1}, {Outcome::invalid}},
        {"short body", truncated, {Outcome::invalid}},
        {"prefix only", prefix(20), {Outcome::invalid}},
        {"two frames",
         joined({whole, whole}),
         {Outcome::message, Outcome::message, Outcome::ended}},
        {"frame then a stray byte", joined({whole, {7}}), {Outcome::message, Outcome::invalid}},
    };
    for (const Case& test : table) {
        SCOPED_TRACE(test.name);
        PreviewWire::BufferSource source(test.stream);
        for (const Outcome expected : test.outcomes) {
            std::optional<Failure> failure;
            bool message = false;
            if (test.replies) {
                auto read = PreviewWire::readReply(source);
                message = read.message.has_value();
                failure = std::move(read.failure);
            } else {
                auto read = PreviewWire::readCommand(source);
                message = read.message.has_value();
                failure = std::move(read.failure);
            }
            // A message takes precedence; otherwise a failure means invalid, and neither means the
            // stream ended.
            EXPECT_EQ(message   ? Outcome::message
                      : failure ? Outcome::invalid
                                : Outcome::ended,
                      expected);
            if (failure) {
                EXPECT_EQ(failure->kind, Failure::Kind::invalidFrame);
            }
        }
        EXPECT_EQ(source.remaining(), test.unread);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer calls these on every allocation and release of the process.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));
namespace {
// The hooks may run on any thread, so the largest size seen is kept atomically.
std::atomic<std::size_t> largestAllocation{0};
void recordAllocation(const volatile void*, std::size_t size) {
    std::size_t largest = largestAllocation.load();
    // On failure, compare_exchange_weak reloads largest, and the loop stops once the stored value
    // is at least size.
    while (size > largest && !largestAllocation.compare_exchange_weak(largest, size)) {
    }
}
// Releases do not matter; only the largest single request is measured.
void ignoreRelease(const volatile void*) {}
} // namespace
#endif

TEST(PreviewWire, AnOverlongLengthIsRefusedBeforeItsBodyIsAllocated) {
#if defined(__SANITIZE_ADDRESS__)
    // The test requires a nonzero result from installing the hooks before it trusts the
    // measurements.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(recordAllocation, ignoreRelease), 0);
    const auto largestFor = [](std::uint32_t length) {
        // The stream holds only a prefix, so any large allocation can come only from the reader
        // preparing a body.
        const auto stream = prefix(length);
        PreviewWire::BufferSource source(stream);
        // Reset after the stream is built, so only allocations made by the read are counted.
        largestAllocation = 0;
        const auto read = PreviewWire::readReply(source);
        EXPECT_TRUE(read.failure);
        return largestAllocation.load();
    };
    // The largest allowed length is allocated before its body is read (and found missing) ...
    EXPECT_GE(largestFor(PreviewWire::maximumBody), PreviewWire::maximumBody);
    // ... one byte more is refused with nothing of that size allocated.
    EXPECT_LT(largestFor(PreviewWire::maximumBody + 1), 4096u);
#else
    // Without AddressSanitizer the allocation hooks are not declared, so nothing can be measured.
    GTEST_SKIP() << "allocations are observed through AddressSanitizer";
#endif
}

TEST(PreviewWire, WritersRefuseBodiesTheReadersWouldRefuse) {
    // A zero length is refused even though it lies under the limit.
    EXPECT_FALSE(PreviewWire::lengthAllowed(0, PreviewWire::maximumBody));
    EXPECT_TRUE(PreviewWire::lengthAllowed(PreviewWire::maximumBody, PreviewWire::maximumBody));

    auto pipe = platform::posix::makePipe(true);
    ASSERT_TRUE(pipe);
    PreviewReply tooLarge = captured(1, 2, 2);
    // The pixels alone fill maximumBody, so the framed body with its other fields must exceed it.
    tooLarge.pixels = pixelBytes(PreviewWire::maximumBody);
    const auto failure = PreviewWire::write(tooLarge, pipe->write.get());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, Failure::Kind::invalidFrame);
    std::uint8_t byte = 0;
    // The test expects -1 with EAGAIN, which is what an empty non-blocking read returns. That
    // shows the refused write left no partial frame in the pipe.
    EXPECT_EQ(::read(pipe->read.get(), &byte, 1), -1); // nothing was written
    EXPECT_EQ(errno, EAGAIN);

    // The largest reply the protocol sends goes through.
    std::vector<std::uint8_t> frame;
    // 672×378, the size the image test accepts as largest, frames without hitting the limit.
    EXPECT_FALSE(PreviewWire::frame(captured(2, 672, 378), frame));
}

TEST(PreviewWire, ReadsAndWritesDescriptors) {
    // Keeps a write to a pipe with no reader from ending the process, so the later write can
    // report EPIPE instead.
    ASSERT_TRUE(platform::posix::ignoreBrokenPipeSignal());
    auto pipe = platform::posix::makePipe();
    ASSERT_TRUE(pipe);
    const PreviewCommand command = inventory(5, {1, 2, 3});
    ASSERT_FALSE(PreviewWire::write(command, pipe->write.get()));
    ASSERT_FALSE(PreviewWire::write(capture(6, 9, 9, 9, 9), pipe->write.get()));
    const auto half = frameOf(command);
    // Two bytes of a third frame's prefix are written, and then closing the write end makes the
    // stream end inside that prefix.
    ASSERT_TRUE(platform::posix::writeAll(pipe->write.get(), half.data(), 2));
    pipe->write.reset();
    EXPECT_EQ(PreviewWire::readCommand(pipe->read.get()).message, command);
    EXPECT_EQ(PreviewWire::readCommand(pipe->read.get()).message, capture(6, 9, 9, 9, 9));
    EXPECT_EQ(PreviewWire::readCommand(pipe->read.get()).failure->reason,
              "the stream ended inside a length prefix");

    // A prefix over the limit fails at once: the reader never waits for the body.
    auto open = platform::posix::makePipe();
    ASSERT_TRUE(open);
    const auto large = prefix(PreviewWire::commandLimit + 1);
    ASSERT_TRUE(platform::posix::writeAll(open->write.get(), large.data(), large.size()));
    EXPECT_EQ(PreviewWire::readCommand(open->read.get()).failure->kind,
              Failure::Kind::invalidFrame);

    // The descriptors' own errors pass through.
    const auto badRead = PreviewWire::readReply(-1);
    ASSERT_TRUE(badRead.failure);
    EXPECT_EQ(badRead.failure->kind, Failure::Kind::system);
    EXPECT_EQ(badRead.failure->error, EBADF);
    // Closing the read end makes the next write fail with EPIPE.
    open->read.reset();
    const auto badWrite = PreviewWire::write(PreviewReply::finalReply(1, 0), open->write.get());
    ASSERT_TRUE(badWrite);
    EXPECT_EQ(badWrite->kind, Failure::Kind::system);
    EXPECT_EQ(badWrite->error, EPIPE);
}

TEST(PreviewWire, ImagesNeedAnInRangeSizeAndExactlyItsPixels) {
    const PreviewReply largest = captured(1, 672, 378);
    ASSERT_EQ(largest.pixels->size(), 1'016'064u);
    const auto image = PreviewWire::image(largest);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->pixels);
    EXPECT_EQ(image->pixels->width, 672);
    EXPECT_EQ(image->pixels->height, 378);
    // Rows are packed with no padding: 672 × 4 = 2,688 bytes per row.
    EXPECT_EQ(image->pixels->bytesPerRow, 672 * 4);
    EXPECT_EQ(image->pixels->bytes.get(), largest.pixels->data()); // wrapped, not copied
    EXPECT_EQ(image->size, (SwitcherCore::Size{672, 378}));

    PreviewReply oneShort = largest;
    // Shares the same owner but exposes 1,016,063 bytes, one fewer than 672×378×4 requires.
    oneShort.pixels = SharedBytes(largest.pixels->owner(), largest.pixels->size() - 1);
    // The cases bracket the accepted sizes: 1 wide and 379 tall are refused, while 2×2 and 672×378
    // are accepted.
    PreviewReply narrow = captured(1, 1, 378);
    PreviewReply tall = captured(1, 2, 379);
    PreviewReply noPixels = largest;
    noPixels.pixels.reset();
    PreviewReply smallest = captured(1, 2, 2);
    EXPECT_FALSE(PreviewWire::image(oneShort));
    EXPECT_FALSE(PreviewWire::image(narrow));
    EXPECT_FALSE(PreviewWire::image(tall));
    EXPECT_FALSE(PreviewWire::image(noPixels));
    EXPECT_TRUE(PreviewWire::image(smallest));
}

TEST(PreviewWire, TheFuzzCorpusHoldsUp) {
    // The seeds of both fuzz targets, checked as the targets check every input.
    const std::filesystem::path corpus = std::filesystem::path(TOVALINE_SOURCE_DIR) / "fuzz/corpus";
    for (const char* kind : {"commands", "replies"}) {
        std::size_t seeds = 0;
        // Every file in each seed directory is read whole and checked the way that fuzz target
        // checks its inputs. A non-empty result names what broke.
        for (const auto& entry : std::filesystem::directory_iterator(corpus / kind)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(file), {}};
            const auto broken = std::string_view(kind) == "commands"
                                    ? fuzzing::checkFrames<PreviewCommand>(input)
                                    : fuzzing::checkFrames<PreviewReply>(input);
            EXPECT_FALSE(broken) << entry.path() << ": " << *broken;
            ++seeds;
        }
        // Counting seeds makes an empty or missing-file directory fail instead of passing
        // vacuously.
        EXPECT_GT(seeds, 0u) << kind;
    }
}
