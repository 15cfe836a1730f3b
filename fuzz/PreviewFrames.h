#pragma once

// What the fuzz targets demand of every input, shared with the test that replays their corpus.
// The input is read as the stream of a pipe, frame by frame, until it ends or a frame is
// refused; every message read must encode again into a body that decodes to the same message
// and encodes to the same bytes.

#include "SwitcherApp/PreviewWire.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace SwitcherApp::fuzzing {

// What went wrong, or nothing when the input holds up.
template <class Message>
std::optional<std::string> checkFrames(std::span<const std::uint8_t> input) {
    static_assert(std::is_same_v<Message, PreviewCommand> || std::is_same_v<Message, PreviewReply>);
    constexpr bool commands = std::is_same_v<Message, PreviewCommand>;
    PreviewWire::BufferSource source(input);
    for (;;) {
        PreviewWire::Received<Message> read;
        if constexpr (commands) {
            read = PreviewWire::readCommand(source);
        } else {
            read = PreviewWire::readReply(source);
        }
        if (!read.message) {
            return std::nullopt; // the end, or a refused frame: the reader stops there
        }
        std::vector<std::uint8_t> frame;
        if (PreviewWire::frame(*read.message, frame)) {
            // Refused only when its body would exceed 2 MiB, which shared objects in the
            // input can make of a smaller body; nothing more to check then.
            continue;
        }
        // The frame's body without the read limit: encoding shares no object, so a command
        // may take more than 4,096 bytes again.
        const SharedBytes all = SharedBytes::adopt(frame);
        const SharedBytes body(
            std::shared_ptr<const std::uint8_t>(all.owner(), all.data() + PreviewWire::prefixSize),
            all.size() - PreviewWire::prefixSize);
        std::string reason;
        std::optional<Message> again;
        if constexpr (commands) {
            again = PreviewWire::decodeCommand(body.span(), reason);
        } else {
            again = PreviewWire::decodeReply(body, reason);
        }
        if (!again) {
            return "a message read did not decode again: " + reason;
        }
        if (!(*again == *read.message)) {
            return std::string("a message read decoded again to another message");
        }
        std::vector<std::uint8_t> second;
        if (PreviewWire::frame(*again, second) || second != frame) {
            return std::string("a message read encoded again to other bytes");
        }
    }
}

} // namespace SwitcherApp::fuzzing
