#pragma once

// A signal turned into readable bytes: a handler writes one byte to a close-on-exec, non-blocking
// pipe for each delivery, and the main loop watches the pipe's read end. The signal keeps a
// handler of its own for as long as the process lives (never "ignore", which would drop it), so
// nothing it interrupts is cut short and no delivery between two checks is lost.

#include "platform/posix/Process.h"

#include <csignal>
#include <memory>

namespace platform::posix {

class SignalPipe {
public:
    // Routes `signal` to a new pipe, taking over from a pipe of the same signal that is still
    // installed; none (with the signal left as it was) when the pipe or the handler cannot be
    // made.
    static std::unique_ptr<SignalPipe> install(int signal);
    // Detaches the handler from the pipe: later deliveries of the signal do nothing.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // The read end, readable while a delivery is unread.
    int fd() const { return read_.get(); }
    // Reads every pending byte; true when there was at least one.
    bool drain();

private:
    SignalPipe(int signal, UniqueFd read, UniqueFd write)
        : signal_(signal), read_(std::move(read)), write_(std::move(write)) {}

    int signal_;
    UniqueFd read_;
    UniqueFd write_;
};

} // namespace platform::posix
