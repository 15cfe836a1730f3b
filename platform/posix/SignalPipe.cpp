/*
 * Turns each signal delivery into a byte on that signal's non-blocking pipe, found through a
 * process-wide table indexed by signal number. A delivery with no pipe sets a per-signal flag
 * instead. `install` publishes the write end before setting the handler and unblocks the signal
 * last. The destructor unhooks only its own pipe, then drains it, and `holdBack` blocks the signal
 * and consumes the flag.
 */
#include "platform/posix/SignalPipe.h"

#include <array>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// The write end of each signal's pipe plus 1, 0 for none; read by the handler.
std::array<std::atomic<int>, NSIG> writeEnds{};
// Set by a delivery that no pipe's reader took.
std::array<std::atomic<bool>, NSIG> unheard{};

// Runs as the handler, so it touches only atomics and write(2), and restores errno for the
// interrupted code.
void deliver(int signal) {
    const int saved = errno;
    const auto slot = static_cast<std::size_t>(signal);
    // Entries hold the descriptor plus one, so the zero-initialised table means no pipe, and
    // descriptor 0 is stored as 1.
    const int fd = writeEnds[slot].load() - 1;
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already says that the signal came.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    } else {
        unheard[slot].store(true);
    }
    errno = saved;
}

void changeMask(int how, int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(how, &set, nullptr);
}

} // namespace

std::unique_ptr<SignalPipe> SignalPipe::install(int signal) {
    if (signal <= 0 || signal >= NSIG) {
        return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    UniqueFd read(ends[0]);
    UniqueFd write(ends[1]);
    // Published before sigaction, so a delivery right after the handler is set already finds this
    // pipe.
    writeEnds[static_cast<std::size_t>(signal)].store(write.get() + 1);
    struct sigaction action {};
    action.sa_handler = deliver;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) {
        writeEnds[static_cast<std::size_t>(signal)].store(0);
        return nullptr;
    }
    // Unblocked only once the handler is in place, so a delivery held pending lands in the pipe.
    changeMask(SIG_UNBLOCK, signal);
    return std::unique_ptr<SignalPipe>(new SignalPipe(signal, std::move(read), std::move(write)));
}

bool SignalPipe::holdBack(int signal) {
    if (signal <= 0 || signal >= NSIG) {
        return false;
    }
    changeMask(SIG_BLOCK, signal);
    // Reads and clears the flag in one atomic step.
    return unheard[static_cast<std::size_t>(signal)].exchange(false);
}

SignalPipe::~SignalPipe() {
    int expected = write_.get() + 1;
    // Clears the entry only while it still names this write end, so a newer pipe of the same
    // signal keeps its route.
    writeEnds[static_cast<std::size_t>(signal_)].compare_exchange_strong(expected, 0);
    if (drain()) {
        // Delivered, but nobody read it.
        unheard[static_cast<std::size_t>(signal_)].store(true);
    }
}

bool SignalPipe::drain() {
    bool any = false;
    char buffer[64];
    for (;;) {
        // The read end is non-blocking, so the loop ends at EAGAIN once the pipe is empty.
        const ssize_t count = ::read(read_.get(), buffer, sizeof buffer);
        if (count > 0) {
            any = true;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return any;
    }
}

} // namespace platform::posix
