#pragma once

// Descriptors, pipes and child processes, as every part that starts a helper program uses them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace platform::posix {

// Owns one file descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are close-on-exec (pipe2 with O_CLOEXEC, so no other child inherits them),
// optionally non-blocking. None when the system refuses (errno tells why).
std::optional<Pipe> makePipe(bool nonBlocking = false);

// Writes all `size` bytes, retrying after EINTR and short writes; on a non-blocking descriptor
// it waits with poll(2) until writing can go on. False on any other error (errno tells which;
// EPIPE when the reader is gone and SIGPIPE is ignored), and on a write that takes no byte
// without an error (EIO), which would otherwise be retried for ever.
bool writeAll(int fd, const void* data, std::size_t size);
bool writeAll(int fd, std::string_view data);

// One read(2) of at most `size` bytes, retried after EINTR: the count read, 0 at end of file,
// none on error (errno tells which, EAGAIN included).
std::optional<std::size_t> readSome(int fd, void* buffer, std::size_t size);

// Reads until end of file. None on an error, or when more than `limit` bytes arrive.
std::optional<std::string> readToEnd(int fd, std::size_t limit);

// How a child ended.
struct ExitStatus {
    int code = 0;   // the exit status when it exited
    int signal = 0; // the signal that ended it, 0 when it exited

    bool exited() const { return signal == 0; }
    bool succeeded() const { return signal == 0 && code == 0; }
    static ExitStatus fromWaitStatus(int status);
};

struct SpawnRequest {
    explicit SpawnRequest(std::string path, std::vector<std::string> argv = {})
        : path(std::move(path)), argv(std::move(argv)) {}

    std::string path;              // the program, run as is (no PATH search)
    std::vector<std::string> argv; // argv[0] included; empty: {path}
    // The child's environment; none: the parent's.
    std::optional<std::vector<std::string>> environment;
    // Descriptors that become the child's standard input, output and error; -1 leaves the
    // parent's in place. Nothing else is passed on unless it lacks close-on-exec.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    // The child gets no other descriptor at all, also none that this process inherited without
    // close-on-exec: for a child that may outlive this process, which must not keep anything
    // of it open (a copy of its output whose reader waits for the end, say).
    bool closeOtherDescriptors = false;
};

struct Spawned {
    pid_t pid = -1;
    int error = 0; // errno of the failure when pid is -1

    explicit operator bool() const { return pid > 0; }
};

// Starts a child with posix_spawn. The child starts with an empty signal mask and every signal
// at its default disposition, whatever the parent blocked or ignored.
Spawned spawnProcess(const SpawnRequest& request);

// Runs `path` with `arguments` (argv[0] included; empty: {path}) and the current environment in
// place of the running program, in this same process: the pid stays. Descriptors without
// close-on-exec stay open, and the signal mask and ignored signals stay as they are. Returns only
// when the program cannot be run, with errno's value.
int replaceProcess(const std::string& path, std::vector<std::string> arguments);

enum class ChildState { running, exited, unknown };

struct Reaped {
    ChildState state = ChildState::unknown;
    ExitStatus status; // meaningful when state is exited
};

// Collects the child `pid` only, never another one (a pid of 0 or below is refused as unknown):
// waits for it to end when `wait` is set, else answers `running` while it still runs. `unknown`
// when `pid` is not a child of ours that is still to be collected.
Reaped reapChild(pid_t pid, bool wait);

// A child process held by its pidfd, the one handle through which it is watched, signalled and
// collected: the pid is never used for either, so no other process that comes to carry the same
// number can be hit, and no other child is ever collected by mistake (there is no waitpid(-1)).
//
// The pidfd turns readable once the child has ended; watch it (MainLoop::watchReadable) as the
// report of the child's end, then `reap`. A handle destroyed while its child was not yet
// collected kills the child and collects it, so no child outlives its handle unless it was let
// go (`release`). Move-only; one thread at a time.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts the child with spawnProcess and opens its pidfd at once. Until it is collected the
    // child's pid names no other process, so the pidfd cannot catch another one. None on
    // failure, with errno's value in `error`; a child whose pidfd cannot be opened is killed and
    // collected before the call returns.
    static std::optional<ChildProcess> spawn(const SpawnRequest& request, int* error = nullptr);

    pid_t pid() const { return pid_; }
    // The pidfd: readable once the child has ended. Close-on-exec, as every pidfd.
    int descriptor() const { return pidfd_.get(); }
    // Set once the child has been collected.
    const std::optional<ExitStatus>& status() const { return status_; }

    // Collects the child when it has ended: its status (also on later calls), or none while it
    // still runs (or when the handle is empty, or the child cannot be collected: SIGCHLD
    // ignored, say).
    std::optional<ExitStatus> reap();
    // Waits until the child has ended or `deadline` has passed, and collects it when it ended.
    std::optional<ExitStatus> wait(std::chrono::steady_clock::time_point deadline);
    // Sends `signal` through the pidfd; false once the child has been collected or when the
    // system refuses.
    bool kill(int signal);
    // Lets the child go without ending it: the handle turns empty, and a child that still runs
    // ends on its own (the system collects it once this process has ended).
    void release();

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
};

// poll(2) until a descriptor of `descriptors` is ready or `deadline` has passed; an interrupted
// poll goes on with the time that is left. The number of ready descriptors, 0 when the deadline
// passed first, -1 on another error (errno tells which).
int pollUntil(std::span<::pollfd> descriptors, std::chrono::steady_clock::time_point deadline);

// Ignores SIGPIPE process-wide, so a write to a pipe whose reader is gone fails with EPIPE
// instead of ending the process. True when it is ignored.
bool ignoreBrokenPipeSignal();

} // namespace platform::posix
