// The pipe protocol's descriptor side and its images: the parts of PreviewWire that reach the
// platform.

#include "SwitcherApp/PreviewWire.h"

#include "platform/Image.h"
#include "platform/posix/Process.h"

#include <cerrno>

namespace SwitcherApp {

namespace {

// Adapts a descriptor to the Source interface so the generic readers parse frames straight from a
// pipe; it only holds the number and never closes it.
class DescriptorSource final : public PreviewWire::Source {
public:
    explicit DescriptorSource(int fd) : fd_(fd) {}
    std::optional<std::size_t> readSome(std::uint8_t* buffer, std::size_t size) override {
        return platform::posix::readSome(fd_, buffer, size);
    }

private:
    int fd_;
};

template <class Message>
std::optional<PreviewWire::Failure> writeMessage(const Message& message, int fd) {
    // The whole frame is built in memory first, so a framing failure returns before any byte
    // reaches the descriptor, and a good frame goes out in one writeAll call.
    std::vector<std::uint8_t> frame;
    if (auto failure = PreviewWire::frame(message, frame)) {
        return failure;
    }
    if (!platform::posix::writeAll(fd, frame.data(), frame.size())) {
        // errno is taken right after the failed write, before any other call can change it.
        return PreviewWire::Failure::descriptor(errno, "writing a frame failed");
    }
    return std::nullopt;
}

} // namespace

PreviewWire::Received<PreviewCommand> PreviewWire::readCommand(int fd, std::size_t limit) {
    // The source lives on the stack for this one read, so nothing refers to the descriptor
    // afterwards.
    DescriptorSource source(fd);
    return readCommand(source, limit);
}

PreviewWire::Received<PreviewReply> PreviewWire::readReply(int fd, std::size_t limit) {
    DescriptorSource source(fd);
    return readReply(source, limit);
}

std::optional<PreviewWire::Failure> PreviewWire::write(const PreviewCommand& command, int fd) {
    return writeMessage(command, fd);
}

std::optional<PreviewWire::Failure> PreviewWire::write(const PreviewReply& reply, int fd) {
    return writeMessage(reply, fd);
}

std::shared_ptr<const platform::Image> PreviewWire::image(const PreviewReply& reply) {
    // Rows are tightly packed at 4 bytes per pixel: width 3 and height 2 need exactly 24 bytes.
    // Any other count, a missing pixel buffer or a size out of range gives null instead of an
    // image.
    if (!sizeInRange(reply.width, reply.height) || !reply.pixels ||
        reply.pixels->size() != static_cast<std::size_t>(reply.width * 4 * reply.height)) {
        return nullptr;
    }
    return platform::Image::bitmap(reply.width, reply.height, reply.width * 4,
                                   reply.pixels->owner(), reply.pixels->size());
}

} // namespace SwitcherApp
