// No delivery of a routed signal is lost: one that waited blocked arrives in the next pipe, and
// one that no pipe's reader took is answered by the hold-back, once.
#include "platform/posix/SignalPipe.h"

#include <gtest/gtest.h>

#include <csignal>

#include <pthread.h>

namespace {

using platform::posix::SignalPipe;

void unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &set, nullptr), 0);
}

TEST(SignalPipeTest, NoDeliveryIsLostBeforeOrBetweenPipes) {
    // Held back, a delivery waits for the pipe installed next.
    EXPECT_FALSE(SignalPipe::holdBack(SIGUSR2));
    ASSERT_EQ(::raise(SIGUSR2), 0);
    auto pipe = SignalPipe::install(SIGUSR2);
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(pipe->drain());
    EXPECT_FALSE(SignalPipe::holdBack(SIGUSR2)) << "the pipe's reader took it";

    // Left unread in a pipe that goes, or delivered while none is installed.
    unblock(SIGUSR2);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    pipe.reset();
    EXPECT_TRUE(SignalPipe::holdBack(SIGUSR2));
    EXPECT_FALSE(SignalPipe::holdBack(SIGUSR2)) << "answered once";
    unblock(SIGUSR2);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(SignalPipe::holdBack(SIGUSR2));
}

} // namespace
