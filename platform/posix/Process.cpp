/*
 * Process and descriptor helpers over POSIX calls: an owning descriptor, pipes, and full writes
 * and bounded reads that retry after signals. spawnProcess goes through posix_spawn with the
 * standard descriptors rearranged and signals reset. ChildProcess holds a pidfd for a spawned
 * child so it can signal, wait for and collect it by descriptor instead of by pid; one still
 * uncollected when destroyed is killed and collected. pollUntil underlies the timed waits.
 */
#include "platform/posix/Process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::posix {

// The new number is stored before the old one is closed, and resetting to the number already held
// closes nothing: reset(5) on a holder of 5 keeps it open.
void UniqueFd::reset(int fd) {
    const int old = fd_;
    fd_ = fd;
    if (old >= 0 && old != fd) {
        // On Linux the descriptor is released even when close reports EINTR: never retry.
        ::close(old);
    }
}

std::optional<Pipe> makePipe(bool nonBlocking) {
    int ends[2] = {-1, -1};
    // Both ends are close-on-exec from the start, so neither reaches a program run later unless a
    // dup2 places it there.
    if (::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) {
        return std::nullopt;
    }
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, bytes + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            // Nothing taken and no error: trying again would spin for ever.
            errno = EIO;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // The descriptor is non-blocking and full: wait with no timeout until it takes data, then
        // try again. A poll cut short by a signal also loops.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ::pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view data) {
    return writeAll(fd, data.data(), data.size());
}

std::optional<std::size_t> readSome(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> readToEnd(int fd, std::size_t limit) {
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const std::optional<std::size_t> count = readSome(fd, buffer.data(), buffer.size());
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            return content;
        }
        // Written as a subtraction so no sum can overflow, since content.size() never exceeds
        // limit here. With limit 10 and 8 bytes held, a read of 4 fails the whole call.
        if (*count > limit - content.size()) {
            return std::nullopt;
        }
        content.append(buffer.data(), *count);
    }
}

ExitStatus ExitStatus::fromWaitStatus(int status) {
    ExitStatus result;
    // A status that is neither an exit nor a kill leaves the result as default-constructed.
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace {

// The pidfd calls by their system call numbers: glibc 2.36's <sys/pidfd.h> declares its wrappers
// without C linkage, so C++ cannot link them.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    // These record which objects were initialised, so the destructor destroys only those.
    bool attributesReady = false;
    bool actionsReady = false;
    // Descriptors copied above 2 for the standard-descriptor shuffle; they stay open until
    // posix_spawn has run and close with the setup on return.
    std::vector<UniqueFd> copies;

    ~SpawnSetup() {
        if (actionsReady) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesReady) {
            ::posix_spawnattr_destroy(&attributes);
        }
    }
};

// These are pointers into the strings themselves, plus the closing null that argv and envp need.
// They stay valid only while `strings` lives unchanged, which is why callers keep the vector in a
// local.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

int replaceProcess(const std::string& path, std::vector<std::string> arguments) {
    if (arguments.empty()) {
        arguments.push_back(path);
    }
    std::vector<char*> argv = pointersTo(arguments);
    ::execve(path.c_str(), argv.data(), environ);
    // Reached only when execve fails; the errno it left is the result.
    return errno;
}

Spawned spawnProcess(const SpawnRequest& request) {
    SpawnSetup setup;
    int error = ::posix_spawnattr_init(&setup.attributes);
    if (error != 0) {
        return Spawned{-1, error};
    }
    setup.attributesReady = true;
    error = ::posix_spawn_file_actions_init(&setup.actions);
    if (error != 0) {
        return Spawned{-1, error};
    }
    setup.actionsReady = true;

    // Whatever the parent blocks or ignores (SIGPIPE, SIGTERM during shutdown) must not leak
    // into the child.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    // In the child no signal is blocked and every signal has its default action.
    error = ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
    if (error == 0) {
        error = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setflags(&setup.attributes,
                                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error != 0) {
        return Spawned{-1, error};
    }

    // A source that is itself one of 0, 1, 2 could be overwritten by an earlier dup2 (say,
    // output given as descriptor 0): such sources are first copied above 2.
    std::array<int, 3> sources = {request.standardInput, request.standardOutput,
                                  request.standardError};
    for (int target = 0; target < 3; ++target) {
        int& source = sources[static_cast<std::size_t>(target)];
        if (source >= 0 && source <= 2 && source != target) {
            // F_DUPFD_CLOEXEC with 3 takes the lowest free number from 3 up. With input given as 1
            // and output as 0, both are first copied, say to 7 and 8, then placed with dup2(7, 0)
            // and dup2(8, 1). Placed directly, dup2(1, 0) would overwrite output's source before
            // dup2(0, 1) copied it.
            const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) {
                return Spawned{-1, errno};
            }
            setup.copies.emplace_back(copy);
            source = copy;
        }
    }
    for (int target = 0; target < 3; ++target) {
        const int source = sources[static_cast<std::size_t>(target)];
        // A negative source adds no action, so that standard descriptor stays as the child
        // inherits it.
        if (source < 0) {
            continue;
        }
        // dup2 onto itself keeps the descriptor but, in the child, clears close-on-exec.
        error = ::posix_spawn_file_actions_adddup2(&setup.actions, source, target);
        if (error != 0) {
            return Spawned{-1, error};
        }
    }
    if (request.closeOtherDescriptors) {
        // File actions run in order, so descriptors 3 and up are closed only after the dup2
        // actions have placed 0 to 2.
        error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
        if (error != 0) {
            return Spawned{-1, error};
        }
    }

    std::vector<std::string> arguments = request.argv;
    if (arguments.empty()) {
        arguments.push_back(request.path);
    }
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<std::string> environmentCopy;
    std::vector<char*> envp;
    char* const* environment = environ;
    // A given environment replaces the parent's entirely; its copy and pointer array live until
    // posix_spawn returns.
    if (request.environment) {
        environmentCopy = *request.environment;
        envp = pointersTo(environmentCopy);
        environment = envp.data();
    }

    pid_t pid = -1;
    error = ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attributes,
                          argv.data(), environment);
    if (error != 0) {
        return Spawned{-1, error};
    }
    return Spawned{pid, 0};
}

Reaped reapChild(pid_t pid, bool wait) {
    if (pid <= 0) {
        // 0 and negative values name process groups or any child: never ours to collect here.
        return Reaped{};
    }
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
        // Without WUNTRACED, waitpid returns the pid only for a child that has ended.
        if (result == pid) {
            return Reaped{ChildState::exited, ExitStatus::fromWaitStatus(status)};
        }
        // 0 comes only with WNOHANG: the child exists and has not ended.
        if (result == 0) {
            return Reaped{ChildState::running, {}};
        }
        // Errors other than EINTR, such as a pid that is not a child of this process, give the
        // default Reaped.
        if (errno != EINTR) {
            return Reaped{};
        }
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The previous child moves into a local whose destructor kills and collects it if it was
        // still uncollected.
        ChildProcess old(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // A child with a pidfd and no collected status is killed and waited for with no deadline, so
    // none is left running or uncollected.
    if (pidfd_ && !status_) {
        kill(SIGKILL);
        wait(std::chrono::steady_clock::time_point::max());
    }
}

std::optional<ChildProcess> ChildProcess::spawn(const SpawnRequest& request, int* error) {
    const Spawned spawned = spawnProcess(request);
    if (!spawned) {
        if (error != nullptr) {
            *error = spawned.error;
        }
        return std::nullopt;
    }
    ChildProcess child;
    child.pid_ = spawned.pid;
    child.pidfd_.reset(openPidfd(spawned.pid));
    if (!child.pidfd_) {
        // Without a pidfd the child cannot be watched; it is still ours and uncollected, so its
        // pid names it alone for this one kill and collection.
        const int failure = errno;
        ::kill(spawned.pid, SIGKILL);
        reapChild(spawned.pid, true);
        if (error != nullptr) {
            *error = failure;
        }
        return std::nullopt;
    }
    return child;
}

std::optional<ExitStatus> ChildProcess::reap() {
    // Once collected, the status is kept and returned again; after release or a move there is no
    // pidfd and nothing to return.
    if (status_ || !pidfd_) {
        return status_;
    }
    for (;;) {
        ::siginfo_t info{};
        // info starts zeroed because, with WNOHANG, a running child makes waitid succeed without
        // filling it, which leaves si_pid 0.
        if (::waitid(static_cast<::idtype_t>(P_PIDFD), static_cast<::id_t>(pidfd_.get()), &info,
                     WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0) {
                return std::nullopt; // still running
            }
            ExitStatus status;
            // CLD_EXITED carries the exit code in si_status; the other codes, for a killed or
            // dumped child, carry the signal number.
            if (info.si_code == CLD_EXITED) {
                status.code = info.si_status;
            } else {
                status.signal = info.si_status;
            }
            status_ = status;
            return status_;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::steady_clock::time_point deadline) {
    if (!pidfd_ || reap()) {
        return status_;
    }
    // The pidfd turns readable once the child has ended.
    ::pollfd ended{pidfd_.get(), POLLIN, 0};
    // A timeout or a poll error leaves status_ empty, so the result is nothing.
    if (pollUntil(std::span(&ended, 1), deadline) > 0) {
        reap();
    }
    return status_;
}

bool ChildProcess::kill(int signal) {
    // Returns false without a pidfd or once the child is collected, so no signal is sent after
    // collection.
    return pidfd_ && !status_ && sendSignal(pidfd_.get(), signal) == 0;
}

// Drops the child without signalling or collecting it; the destructor then leaves it alone.
void ChildProcess::release() {
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

int pollUntil(std::span<::pollfd> descriptors, std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        // The max deadline polls with -1, which waits without limit.
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            // Rounded up, so a wait never ends just before its deadline and spins.
            const auto left = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
            const auto rounded = std::chrono::ceil<milliseconds>(left).count();
            // Capped at one day so the int timeout cannot overflow; longer waits loop. A deadline
            // 1.2 ms away polls for 2 ms.
            timeout = static_cast<int>(std::min<std::int64_t>(rounded, 24 * 3600 * 1000));
        }
        const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return ready;
        }
        // A timeout that comes from the one-day cap, before the deadline, loops for the time that
        // is left.
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        // Interrupted, or a long wait cut into parts: go on with the time that is left.
    }
}

bool ignoreBrokenPipeSignal() {
    struct sigaction action {};
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the process.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

} // namespace platform::posix
