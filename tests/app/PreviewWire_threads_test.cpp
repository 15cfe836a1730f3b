// The preview pipe on real pipes and threads: a frame larger than the pipe's buffer, and a
// reader that signals keep interrupting.

#include "SwitcherApp/PreviewCapturePolicy.h"
#include "SwitcherApp/PreviewWire.h"

#include "platform/posix/Process.h"
#include "platform/sim/PixelPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace SwitcherApp;

namespace {

// The final reply of a 672 × 378 capture, with the pixels of a simulated window.
PreviewReply largestCapture() {
    PreviewCommand command;
    command.serial = 12;
    return PreviewCapturePolicy::pixels(*platform::sim::patternImage(7, "Threads", 672, 378),
                                        command);
}

std::atomic<int> interruptions{0};

} // namespace

TEST(PreviewWireThreads, ReadsAFrameLargerThanThePipeWhileSignalsInterruptTheReads) {
    // A handler without SA_RESTART: a read blocked when the signal arrives fails with EINTR.
    struct sigaction action {};
    action.sa_handler = [](int) { interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    auto pipe = platform::posix::makePipe();
    ASSERT_TRUE(pipe);
    const PreviewReply reply = largestCapture();
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(PreviewWire::frame(reply, frame));

    std::atomic<bool> done{false};
    PreviewWire::Received<PreviewReply> received;
    std::thread reader([&] {
        received = PreviewWire::readReply(pipe->read.get());
        done = true;
    });
    const auto interrupt = [&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(reader.native_handle(), SIGUSR1);
        }
    };
    // Interrupted while waiting for the prefix, then inside the body, then before its end.
    interrupt();
    const std::size_t split[] = {0, 2, 300'000, frame.size() - 1, frame.size()};
    for (std::size_t i = 0; i + 1 < std::size(split); ++i) {
        ASSERT_TRUE(platform::posix::writeAll(pipe->write.get(), frame.data() + split[i],
                                              split[i + 1] - split[i]));
        if (!done) {
            interrupt();
        }
    }
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interruptions.load(), 0);
    ASSERT_TRUE(received.message) << received.failure->reason;
    EXPECT_EQ(*received.message, reply);
}
