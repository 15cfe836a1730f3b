#pragma once

// Descriptors, pipes and child processes, as every part that starts a helper program uses them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

struct Spawned {
    pid_t pid = -1;
    int error = 0; // errno of the failure when pid is -1

    explicit operator bool() const { return pid > 0; }
};

// Starts a child with posix_spawn. The child starts with an empty signal mask and every signal
// at its default disposition, whatever the parent blocked or ignored.
Spawned spawnProcess(const SpawnRequest& request);

enum class ChildState { running, exited, unknown };

struct Reaped {
    ChildState state = ChildState::unknown;
    ExitStatus status; // meaningful when state is exited
};

// Collects the child `pid` only, never another one (a pid of 0 or below is refused as unknown):
// waits for it to end when `wait` is set, else answers `running` while it still runs. `unknown`
// when `pid` is not a child of ours that is still to be collected.
Reaped reapChild(pid_t pid, bool wait);

// Ignores SIGPIPE process-wide, so a write to a pipe whose reader is gone fails with EPIPE
// instead of ending the process. True when it is ignored.
bool ignoreBrokenPipeSignal();

} // namespace platform::posix
