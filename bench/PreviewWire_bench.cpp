// The largest capture reply, 672 × 378 pixels (1,016,064 bytes), through a real pipe: encoded
// into its frame, written, read and decoded into an image on another thread, against the same
// number of bytes written and read raw through the same kind of pipe. The protocol's cost is
// the gap between the two; its throughput should stay at least half the raw pipe's. Each runs
// for a second at least: a pipe's speed swings with what else the machine does.

#include "SwitcherApp/PreviewCapturePolicy.h"
#include "SwitcherApp/PreviewWire.h"
#include "platform/Image.h"
#include "platform/posix/Process.h"
#include "platform/sim/PixelPattern.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

using namespace SwitcherApp;

namespace {

// The final reply of a 672 × 378 capture, with the pixels of a simulated window.
PreviewReply largestCapture() {
    PreviewCommand command;
    command.serial = 1;
    return PreviewCapturePolicy::pixels(*platform::sim::patternImage(7, "Bench", 672, 378),
                                        command);
}

std::size_t frameSize(const PreviewReply& reply) {
    std::vector<std::uint8_t> frame;
    PreviewWire::frame(reply, frame);
    return frame.size();
}

// A pipe whose read end a thread of its own serves: `receive` takes one message off it, and
// each message received is counted in `received`. The thread ends when the pipe closes.
class Receiver {
public:
    explicit Receiver(std::function<bool(int fd)> receive)
        : pipe_(platform::posix::makePipe().value()), thread_([this, receive] {
              while (receive(pipe_.read.get())) {
                  received.release();
              }
          }) {}
    ~Receiver() {
        pipe_.write.reset();
        thread_.join();
    }

    int fd() const { return pipe_.write.get(); }
    std::counting_semaphore<> received{0};

private:
    platform::posix::Pipe pipe_;
    std::thread thread_;
};

void BM_ReplyThroughPipe(benchmark::State& state) {
    const PreviewReply reply = largestCapture();
    Receiver receiver([](int fd) {
        const auto read = PreviewWire::readReply(fd);
        if (!read.message) {
            return false;
        }
        const auto image = PreviewWire::image(*read.message);
        benchmark::DoNotOptimize(image.get());
        return image != nullptr;
    });
    for (auto _ : state) {
        if (PreviewWire::write(reply, receiver.fd())) {
            state.SkipWithError("the frame was not written");
            break;
        }
        receiver.received.acquire();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameSize(reply)));
}
BENCHMARK(BM_ReplyThroughPipe)->UseRealTime()->MinTime(1);

void BM_RawBytesThroughPipe(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes(frameSize(largestCapture()), 0x5A);
    Receiver receiver(
        [size = bytes.size(), buffer = std::vector<std::uint8_t>(bytes.size())](int fd) mutable {
            std::size_t got = 0;
            while (got < size) {
                const auto count = platform::posix::readSome(fd, buffer.data() + got, size - got);
                if (!count || *count == 0) {
                    return false;
                }
                got += *count;
            }
            return true;
        });
    for (auto _ : state) {
        if (!platform::posix::writeAll(receiver.fd(), bytes.data(), bytes.size())) {
            state.SkipWithError("the bytes were not written");
            break;
        }
        receiver.received.acquire();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RawBytesThroughPipe)->UseRealTime()->MinTime(1);

} // namespace
