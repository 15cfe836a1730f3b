#pragma once

// A signal turned into readable bytes: a handler writes one byte to a close-on-exec, non-blocking
// pipe for each delivery, and the main loop watches the pipe's read end. The signal keeps a
// handler of its own for as long as the process lives (never "ignore", which would drop it), so
// nothing it interrupts is cut short and no delivery between two checks is lost. A delivery
// that no pipe's reader takes (none installed, or one destroyed unread) is remembered for
// `holdBack`.

#include "platform/posix/Process.h"

#include <csignal>
#include <memory>

namespace platform::posix {

class SignalPipe {
public:
    // Routes `signal` to a new pipe, taking over from a pipe of the same signal that is still
    // installed, and unblocks it for the calling thread: a delivery that waited blocked (held
    // back by the program that an exec replaced with this one) arrives now, in the pipe. None
    // (with the signal left as it was) when the pipe or the handler cannot be made.
    static std::unique_ptr<SignalPipe> install(int signal);
    // Blocks `signal` for the calling thread, so that a delivery from now on waits, across an
    // exec too (which keeps the mask), until a thread unblocks it as `install` does. Answers
    // whether a delivery came before that no pipe's reader took, and forgets it. Used by a
    // program that is about to replace itself, once its other threads have ended.
    static bool holdBack(int signal);
    // Detaches the handler from the pipe: a delivery left unread, and any later one, is only
    // remembered for `holdBack`.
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
