// Pipes and child processes: spawning with a clean signal state, descriptors mapped onto the
// child's standard streams, reaping one child by its pid or through its pidfd, and the
// EINTR-safe read, write and poll.

#include "platform/posix/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using namespace platform::posix;

// Runs `argv` with its standard output on a pipe; returns what it printed and how it ended.
struct ChildRun {
    std::string output;
    ExitStatus status;
};

ChildRun runCapturing(SpawnRequest request) {
    std::optional<Pipe> pipe = makePipe();
    EXPECT_TRUE(pipe);
    request.standardOutput = pipe->write.get();
    const Spawned child = spawnProcess(request);
    EXPECT_TRUE(child) << std::strerror(child.error);
    pipe->write.reset(); // the child holds the only write end now
    ChildRun run;
    run.output = readToEnd(pipe->read.get(), 1 << 20).value_or("<read failed>");
    const Reaped reaped = reapChild(child.pid, true);
    EXPECT_EQ(reaped.state, ChildState::exited);
    run.status = reaped.status;
    return run;
}

std::string statusLine(const std::string& status, const std::string& field) {
    const std::size_t at = status.find(field + ":");
    if (at == std::string::npos) {
        return "<missing>";
    }
    const std::size_t start = status.find_first_not_of(" \t", at + field.size() + 1);
    return status.substr(start, status.find('\n', start) - start);
}

TEST(Process, SpawnsAShellReadsItsOutputAndReapsItsStatus) {
    const ChildRun run =
        runCapturing(SpawnRequest("/bin/sh", {"sh", "-c", "echo hello; echo world; exit 3"}));
    EXPECT_EQ(run.output, "hello\nworld\n");
    EXPECT_TRUE(run.status.exited());
    EXPECT_EQ(run.status.code, 3);
    EXPECT_FALSE(run.status.succeeded());

    SpawnRequest withEnvironment("/bin/sh", {"sh", "-c", "echo \"$GREETING:$HOME\""});
    withEnvironment.environment = std::vector<std::string>{"GREETING=hi"};
    const ChildRun env = runCapturing(withEnvironment);
    EXPECT_EQ(env.output, "hi:\n");

    const ChildRun killed = runCapturing(SpawnRequest("/bin/sh", {"sh", "-c", "kill -TERM $$"}));
    EXPECT_FALSE(killed.status.exited());
    EXPECT_EQ(killed.status.signal, SIGTERM);
}

TEST(Process, ChildStartsWithNoBlockedOrIgnoredSignals) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    ASSERT_TRUE(ignoreBrokenPipeSignal());
    ::signal(SIGUSR2, SIG_IGN);

    // cat is the spawned process itself (no shell in between), so it shows what it was given.
    const ChildRun run = runCapturing(SpawnRequest("/bin/cat", {"cat", "/proc/self/status"}));
    EXPECT_TRUE(run.status.succeeded());
    // Signal n is bit n - 1. The C library keeps its own two real-time signals (32 and 33)
    // ignored in every child it starts; the signals a program deals with are 1 to 31.
    auto standardSignals = [](const std::string& mask) {
        return std::stoull(mask, nullptr, 16) & 0x7FFFFFFFull;
    };
    EXPECT_EQ(statusLine(run.output, "SigBlk"), "0000000000000000");
    EXPECT_EQ(standardSignals(statusLine(run.output, "SigIgn")), 0u);

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::signal(SIGUSR2, SIG_DFL);
}

TEST(Process, StandardStreamsMayComeFromTheParentsOwnLowDescriptors) {
    // The output pipe sits on descriptor 0 of this process, and the input pipe must become the
    // child's 0: a naive order of dup2 calls would give the child its input as output too.
    std::optional<Pipe> input = makePipe();
    std::optional<Pipe> output = makePipe();
    ASSERT_TRUE(input && output);
    const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3); // -1 when run without one
    ASSERT_EQ(::dup2(output->write.get(), 0), 0);
    output->write.reset();

    SpawnRequest request("/bin/sh", {"sh", "-c", "read line; echo \"got $line\""});
    request.standardInput = input->read.get();
    request.standardOutput = 0;
    const Spawned child = spawnProcess(request);
    if (savedStdin >= 0) { // this process gets its own input back
        ASSERT_EQ(::dup2(savedStdin, 0), 0);
        ::close(savedStdin);
    } else {
        ::close(0);
    }
    ASSERT_TRUE(child);
    input->read.reset();
    ASSERT_TRUE(writeAll(input->write.get(), "ping\n"));
    input->write.reset();

    EXPECT_EQ(readToEnd(output->read.get(), 4096), "got ping\n");
    EXPECT_TRUE(reapChild(child.pid, true).status.succeeded());
}

TEST(Process, ReapsOnlyTheChildItIsAskedFor) {
    const Spawned quick = spawnProcess(SpawnRequest("/bin/true", {"true"}));
    const Spawned slow = spawnProcess(SpawnRequest("/bin/sh", {"sh", "-c", "sleep 0.2; exit 7"}));
    ASSERT_TRUE(quick && slow);

    for (const pid_t anyone : {0, -1, -quick.pid}) {
        EXPECT_EQ(reapChild(anyone, false).state, ChildState::unknown) << anyone;
    }
    EXPECT_EQ(reapChild(slow.pid, false).state, ChildState::running);
    const Reaped first = reapChild(quick.pid, true);
    EXPECT_EQ(first.state, ChildState::exited);
    EXPECT_TRUE(first.status.succeeded());
    EXPECT_EQ(reapChild(quick.pid, true).state, ChildState::unknown); // collected once

    const Reaped second = reapChild(slow.pid, true);
    EXPECT_EQ(second.state, ChildState::exited);
    EXPECT_EQ(second.status.code, 7);
}

TEST(Process, ReportsWhatCannotBeStarted) {
    const Spawned missing = spawnProcess(SpawnRequest("/nonexistent/tovaline-helper"));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST(Process, PipesAreCloseOnExecAndWritesSurviveABrokenReaderAndLargeData) {
    std::optional<Pipe> pipe = makePipe(true);
    ASSERT_TRUE(pipe);
    for (const int fd : {pipe->read.get(), pipe->write.get()}) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }

    // Far more than a pipe holds, through a non-blocking descriptor, read by another thread.
    const std::string large(1 << 20, 'x');
    std::string received;
    std::jthread reader([&] {
        ::fcntl(pipe->read.get(), F_SETFL, 0);
        received = readToEnd(pipe->read.get(), 2 << 20).value_or("");
    });
    EXPECT_TRUE(writeAll(pipe->write.get(), large));
    pipe->write.reset();
    reader.join();
    EXPECT_EQ(received.size(), large.size());

    // With SIGPIPE ignored, a write to a pipe nobody reads fails instead of ending the process.
    ASSERT_TRUE(ignoreBrokenPipeSignal());
    std::optional<Pipe> broken = makePipe();
    ASSERT_TRUE(broken);
    broken->read.reset();
    EXPECT_FALSE(writeAll(broken->write.get(), "lost"));
    EXPECT_EQ(errno, EPIPE);

    EXPECT_EQ(readToEnd(pipe->read.get(), 16), "");
    std::optional<Pipe> limited = makePipe();
    ASSERT_TRUE(limited);
    ASSERT_TRUE(writeAll(limited->write.get(), "more than eight"));
    limited->write.reset();
    EXPECT_EQ(readToEnd(limited->read.get(), 8), std::nullopt);
}

TEST(Process, UniqueFdClosesWhatItOwns) {
    std::optional<Pipe> pipe = makePipe();
    ASSERT_TRUE(pipe);
    const int fd = pipe->read.get();
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), fd);
    moved.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    const int kept = pipe->write.release();
    EXPECT_GE(::fcntl(kept, F_GETFD), 0);
    ::close(kept);
}

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Process, AChildIsWatchedSignalledAndCollectedThroughItsPidfd) {
    auto quick = ChildProcess::spawn(SpawnRequest("/bin/sh", {"sh", "-c", "exit 5"}));
    ASSERT_TRUE(quick);
    EXPECT_NE(::fcntl(quick->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    ::pollfd ended{quick->descriptor(), POLLIN, 0};
    ASSERT_EQ(pollUntil(std::span(&ended, 1), steady_clock::now() + 20s), 1) << "it ended";
    const auto status = quick->reap();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 5);
    EXPECT_EQ(quick->reap()->code, 5) << "kept once collected";
    EXPECT_FALSE(quick->kill(SIGTERM));

    auto slow = ChildProcess::spawn(SpawnRequest("/bin/sleep", {"sleep", "30"}));
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->reap()) << "still running";
    const auto before = steady_clock::now();
    EXPECT_FALSE(slow->wait(before + 50ms));
    EXPECT_GE(steady_clock::now() - before, 50ms);
    EXPECT_TRUE(slow->kill(SIGTERM));
    const auto killed = slow->wait(steady_clock::now() + 20s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);

    int error = 0;
    EXPECT_FALSE(ChildProcess::spawn(SpawnRequest("/nonexistent/tovaline-helper"), &error));
    EXPECT_EQ(error, ENOENT);
}

TEST(Process, AChildOutlivesNoHandle) {
    pid_t pid = -1;
    {
        auto child = ChildProcess::spawn(SpawnRequest("/bin/sleep", {"sleep", "30"}));
        ASSERT_TRUE(child);
        pid = child->pid();
        ChildProcess moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
        EXPECT_EQ(child->descriptor(), -1);
    }
    // Killed and collected: no process, not even a zombie, carries the pid now.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, AnInterruptedPollGoesOnUntilItsDeadline) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0); // no SA_RESTART: poll fails EINTR
    std::optional<Pipe> pipe = makePipe();
    ASSERT_TRUE(pipe);
    const pthread_t self = ::pthread_self();
    std::jthread interrupter([self] {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(self, SIGUSR1);
    });
    ::pollfd silent{pipe->read.get(), POLLIN, 0};
    const auto before = steady_clock::now();
    EXPECT_EQ(pollUntil(std::span(&silent, 1), before + 150ms), 0);
    EXPECT_GE(steady_clock::now() - before, 150ms);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
