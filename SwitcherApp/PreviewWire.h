#pragma once

// The pipe between the application and its preview worker. Every message in either direction is
// one frame: the body's length N as 4 bytes, unsigned and big-endian, then the body, one message
// as a binary property list whose top object is a dictionary keyed by the field names below.
// Commands travel from the application to the worker, replies back.
//
// Limits on N: a writer writes 1 to 2 MiB; the worker reads commands of 1 to 4,096 bytes, the
// application replies of 1 to 2 MiB. Both are checked before anything is allocated. A frame or
// body that breaks a rule is the one protocol error `invalidFrame`; a reader never tries to
// find the next frame after one.
//
// The messages, the body codec and the frame reader over a `Source` use the standard library
// and the core's preview size only (the fuzz targets are built from them alone); the
// descriptor side and the conversion into an image (PreviewWireDescriptors.cpp) reach the
// platform.

#include "core/Layout.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
struct Image;
}

namespace SwitcherApp {

// Read-only bytes kept alive by a shared owner: copies share the bytes. Compared by content.
class SharedBytes {
public:
    SharedBytes() = default;
    // `data` may point into a larger object that it keeps alive (an aliasing pointer).
    SharedBytes(std::shared_ptr<const std::uint8_t> data, std::size_t size)
        : data_(std::move(data)), size_(size) {}
    // Takes the bytes over without copying them.
    static SharedBytes adopt(std::vector<std::uint8_t> bytes);

    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
    // The pointer to the first byte, which shares the ownership of all of them.
    const std::shared_ptr<const std::uint8_t>& owner() const { return data_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

private:
    std::shared_ptr<const std::uint8_t> data_;
    std::size_t size_ = 0;
};

// The application asks the worker for a capture of one window, or (with "window" 0) for the
// shareable-content entries of some windows.
struct PreviewCommand {
    std::uint64_t serial = 0;                // numbered by the connection, from 1
    std::vector<std::uint32_t> inventoryIDs; // window-server numbers; empty for a capture
    std::uint32_t window = 0;                // the window to capture; 0: an inventory request
    std::int32_t pid = 0;                    // its owner; 0 in an inventory request
    std::int64_t width = 0;                  // wanted pixels; 0 in an inventory request
    std::int64_t height = 0;

    bool isInventory() const { return window == 0; }
    friend bool operator==(const PreviewCommand&, const PreviewCommand&) = default;
};

// A shareable window that an inventory found, and the process that owns it.
struct PreviewOwner {
    std::uint32_t window = 0;
    std::int32_t pid = 0;
    friend bool operator==(const PreviewOwner&, const PreviewOwner&) = default;
};

// Progress phases.
struct PreviewPhase {
    static constexpr std::int64_t received = 1;
    static constexpr std::int64_t permitted = 2;
    static constexpr std::int64_t discoveringInventory = 3;
    static constexpr std::int64_t capturing = 4;
};

// Codes of the "error" field besides the capture system's own error codes.
struct PreviewError {
    static constexpr std::int64_t success = 0;
    // The worker ended while the request was pending (made by the application, never sent).
    static constexpr std::int64_t workerEnded = -20001;
    // The capture target changed since it was listed or requested.
    static constexpr std::int64_t targetChanged = -20002;
    // Not permitted, or nothing to deliver.
    static constexpr std::int64_t nothingToDeliver = -20003;
    // The request could not be sent (recorded by the application, never sent).
    static constexpr std::int64_t notSent = -20004;
    // The request's worker was retired (made by the application, never sent).
    static constexpr std::int64_t retired = -20005;
};

// The worker's answer: progress replies (with a phase) and one final reply (without) per
// command.
struct PreviewReply {
    std::uint64_t serial = 0;
    std::optional<std::int64_t> phase;
    std::int64_t error = 0;
    // Only in the final reply of a successful inventory (possibly empty).
    std::optional<std::vector<PreviewOwner>> windows;
    std::int64_t width = 0; // of the pixels; 0 without them
    std::int64_t height = 0;
    // Only in the final reply of a successful capture: width × height pixels of 4 bytes (red,
    // green, blue, alpha, premultiplied), rows from the top, no padding.
    std::optional<SharedBytes> pixels;

    // A progress reply: serial and phase, error 0, size 0, nothing else.
    static PreviewReply progress(std::uint64_t serial, std::int64_t phase);
    // A final reply that carries only `error`.
    static PreviewReply finalReply(std::uint64_t serial, std::int64_t error);

    friend bool operator==(const PreviewReply&, const PreviewReply&) = default;
};

class PreviewWire {
public:
    static constexpr std::size_t prefixSize = 4;
    // The longest body any writer sends: 2 MiB.
    static constexpr std::size_t maximumBody = 0x200000;
    // The longest body each reader takes.
    static constexpr std::size_t commandLimit = 4096;
    static constexpr std::size_t replyLimit = maximumBody;

    struct Failure {
        enum class Kind : std::uint8_t {
            invalidFrame, // the protocol's one error: a frame or body that breaks its rules
            system,       // the descriptor's own error, `error` holds its errno
        };
        Kind kind = Kind::invalidFrame;
        int error = 0;
        // What was wrong, for the log and tests.
        std::string reason;

        static Failure invalid(std::string reason) {
            return {Kind::invalidFrame, 0, std::move(reason)};
        }
        // The descriptor's error `error` (an errno) while doing `what`.
        static Failure descriptor(int error, std::string_view what);
    };

    // What a read gives: a message, a failure, or neither at a clean end of the stream (end of
    // stream before the first byte of a frame).
    template <class Message> struct Received {
        std::optional<Message> message;
        std::optional<Failure> failure;
        bool ended() const { return !message && !failure; }
    };

    // Where a reader takes its bytes from: `readSome` reads at most `size` bytes into `buffer`
    // and answers the count read, 0 at the end of the stream, or nothing on an error (errno
    // tells which).
    class Source {
    public:
        virtual std::optional<std::size_t> readSome(std::uint8_t* buffer, std::size_t size) = 0;

    protected:
        ~Source() = default;
    };

    // The bytes of a buffer as a stream that ends with them.
    class BufferSource final : public Source {
    public:
        explicit BufferSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
        std::optional<std::size_t> readSome(std::uint8_t* buffer, std::size_t size) override;
        // The bytes not read yet.
        std::size_t remaining() const { return bytes_.size(); }

    private:
        std::span<const std::uint8_t> bytes_;
    };

    // Whether a body of `length` bytes may pass where `limit` applies: 1 to `limit`.
    static bool lengthAllowed(std::uint64_t length, std::size_t limit) {
        return length >= 1 && length <= limit;
    }

    // The frame of a message in `frame`: the prefix and the body in one buffer, built in place
    // so that the pixels are copied once. A body that would be empty or longer than
    // `maximumBody` is `invalidFrame`, and nothing is built.
    static std::optional<Failure> frame(const PreviewCommand& command,
                                        std::vector<std::uint8_t>& frame);
    static std::optional<Failure> frame(const PreviewReply& reply,
                                        std::vector<std::uint8_t>& frame);

    // The message of a body. Required keys must be present with the field's type and range:
    // "serial" an unsigned 64-bit integer, "window" and the window numbers unsigned 32-bit,
    // "pid" signed 32-bit, the other integers signed 64-bit; "inventoryIDs" and "windows"
    // arrays, "pixels" data. Keys the message does not have are ignored. The reply's pixels
    // share `body`.
    static std::optional<PreviewCommand> decodeCommand(std::span<const std::uint8_t> body,
                                                       std::string& reason);
    static std::optional<PreviewReply> decodeReply(const SharedBytes& body, std::string& reason);

    // The next frame's body from `source`: its length is checked against `limit` before the
    // body is allocated or read. End of stream inside the prefix or the body is `invalidFrame`.
    static Received<SharedBytes> readBody(Source& source, std::size_t limit);
    static Received<PreviewCommand> readCommand(Source& source, std::size_t limit = commandLimit);
    static Received<PreviewReply> readReply(Source& source, std::size_t limit = replyLimit);

    // The same over a blocking descriptor; reads interrupted by a signal are retried.
    static Received<PreviewCommand> readCommand(int fd, std::size_t limit = commandLimit);
    static Received<PreviewReply> readReply(int fd, std::size_t limit = replyLimit);

    // Writes the message's frame with one buffer: nothing at all when the frame is refused,
    // else every byte (retrying interrupted and partial writes) or a `system` failure.
    static std::optional<Failure> write(const PreviewCommand& command, int fd);
    static std::optional<Failure> write(const PreviewReply& reply, int fd);

    // Whether a capture of `width` × `height` pixels may travel: 2 to 672 by 2 to 378.
    static bool sizeInRange(std::int64_t width, std::int64_t height) {
        return width >= 2 && width <= SwitcherCore::PreviewResolution::maximumWidth &&
               height >= 2 && height <= SwitcherCore::PreviewResolution::maximumHeight;
    }

    // The reply's pixels as an image, without copying them: nothing unless its size is in range
    // and the pixels hold exactly width × 4 × height bytes.
    static std::shared_ptr<const platform::Image> image(const PreviewReply& reply);
};

} // namespace SwitcherApp
