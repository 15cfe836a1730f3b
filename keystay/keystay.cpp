// keystay keeps the system's Command-Tab and Command-Shift-Tab hot keys (symbolic hot keys 1 and
// 2) switched off for as long as the application keeps it alive, and switches them back to what
// they were when the application lets go, closes the pipe, falls silent or dies.
//
//   keystay <lease file>
//
// Standard output gets one status byte: "1" when both hot keys are now off, "0" otherwise.
// Standard input keeps the lease: any bytes keep it alive, a byte "x" ends it, and so do end of
// file, 8 seconds without input, or a pending SIGHUP, SIGINT or SIGTERM. Standard error is not
// written.
//
// Before it touches the hot keys it saves their state in the lease file (68 bytes: the boot
// session, zero-padded to 64 bytes, then the state as a little-endian 32-bit word, bit 0 for hot
// key 1 and bit 1 for hot key 2) and syncs it, so a keystay killed before it could restore them is
// repaired by the next keystay of the same boot. A clean exit leaves the file empty.
//
// Exit codes: 0 restored and lease emptied; 2 wrong number of arguments; 3 hot-key layer or one
// of its functions missing; 4 lease file refused or locked by another keystay; 5 boot session
// unreadable; 6 restoring a stale lease failed; 7 saving the lease failed; 8 the final restore
// failed (the lease stays for the next run).
//
// Single-threaded and without heap allocation of its own.

#include "platform/posix/BootSession.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

enum ExitCode : int {
    restored = 0,
    wrongArguments = 2,
    layerMissing = 3,
    leaseRefused = 4,
    bootSessionUnreadable = 5,
    staleRestoreFailed = 6,
    saveFailed = 7,
    restoreFailed = 8,
};

// The window server's private hot-key functions, as the layer exports them.
using ReadKeyFunction = bool (*)(std::int32_t hotKey);
using WriteKeyFunction = std::int32_t (*)(std::int32_t hotKey, bool enabled);

ReadKeyFunction readKey = nullptr;
WriteKeyFunction writeKey = nullptr;

constexpr char layerName[] = "libsymbolichotkeys.so";

constexpr std::int32_t commandTab = 1;
constexpr std::int32_t commandShiftTab = 2;

constexpr std::size_t bootSessionSize = 64;
// The boot session is a string that, with its terminating zero, fits the 64-byte field.
constexpr std::size_t bootSessionLimit = bootSessionSize - 1;
constexpr std::size_t leaseSize = bootSessionSize + 4;
constexpr std::uint32_t largestState = 3;

constexpr int silenceMilliseconds = 8000;
constexpr std::size_t inputChunk = 32;

using BootSession = std::array<char, bootSessionSize>;
using LeaseRecord = std::array<unsigned char, leaseSize>;

// Closes the lease on every way out of main, which also releases its lock.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Descriptors 0 to 2 must be open before the lease is: otherwise the lease could become standard
// output, and the status byte would overwrite the saved state. Missing ones go to /dev/null.
bool openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open, so this one is the lowest free.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) {
            if (opened >= 0) {
                ::close(opened);
            }
            return false;
        }
    }
    return true;
}

// Only a pending signal ends the wait: the three are blocked so they can never kill keystay
// before it restores the hot keys. Their actions are reset to the default, because a signal
// inherited as ignored may be discarded even while blocked and so would never be seen pending.
void holdEndingSignals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);

    action.sa_handler = SIG_DFL;
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool endingSignalPending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) {
        return false;
    }
    return sigismember(&pending, SIGHUP) == 1 || sigismember(&pending, SIGINT) == 1 ||
           sigismember(&pending, SIGTERM) == 1;
}

// Loads the hot-key layer from the folder of this executable, as a bundle keeps its helpers.
bool loadHotKeyFunctions() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return false;
    }
    const std::size_t folderLength = static_cast<std::size_t>(slash + 1 - path);
    if (folderLength + sizeof layerName > sizeof path) {
        return false;
    }
    std::memcpy(slash + 1, layerName, sizeof layerName);

    void* layer = ::dlopen(path, RTLD_NOW);
    if (layer == nullptr) {
        return false;
    }
    readKey = reinterpret_cast<ReadKeyFunction>(::dlsym(layer, "CGSIsSymbolicHotKeyEnabled"));
    writeKey = reinterpret_cast<WriteKeyFunction>(::dlsym(layer, "CGSSetSymbolicHotKeyEnabled"));
    return readKey != nullptr && writeKey != nullptr;
}

// Opens and locks the lease; -1 when it cannot be opened, is not a regular file of the real user
// with one link and no group or other permissions, or another keystay holds it. Non-blocking and
// without a controlling terminal, so a FIFO or device at the path cannot stall the open before
// the type check rejects it.
int openLease(const char* path) {
    const int fd =
        ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    const bool acceptable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                            status.st_uid == ::getuid() && status.st_nlink == 1 &&
                            (status.st_mode & 077) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!acceptable) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint32_t stateOf(const LeaseRecord& record) {
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        state |= static_cast<std::uint32_t>(record[bootSessionSize + i]) << (8 * i);
    }
    return state;
}

LeaseRecord makeRecord(const BootSession& boot, std::uint32_t state) {
    LeaseRecord record{};
    std::memcpy(record.data(), boot.data(), bootSessionSize);
    for (std::size_t i = 0; i < 4; ++i) {
        record[bootSessionSize + i] = static_cast<unsigned char>(state >> (8 * i));
    }
    return record;
}

// A lease left by a keystay that could not restore the hot keys: when it belongs to this boot,
// put the hot keys back to what that keystay saved. Both are tried whatever the first gives.
bool restoreStaleLease(int lease, const BootSession& boot) {
    LeaseRecord record{};
    ssize_t got;
    do {
        got = ::pread(lease, record.data(), record.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(record.size()) ||
        std::memcmp(record.data(), boot.data(), bootSessionSize) != 0 ||
        stateOf(record) > largestState) {
        return true;
    }
    const std::uint32_t state = stateOf(record);
    const bool first = writeKey(commandTab, (state & 1) != 0) == 0;
    const bool second = writeKey(commandShiftTab, (state & 2) != 0) == 0;
    return first && second;
}

bool saveLease(int lease, const BootSession& boot, std::uint32_t state) {
    const LeaseRecord record = makeRecord(boot, state);
    ssize_t put;
    do {
        put = ::pwrite(lease, record.data(), record.size(), 0);
    } while (put < 0 && errno == EINTR);
    return put == static_cast<ssize_t>(record.size()) && ::fsync(lease) == 0;
}

// Switches a hot key off and confirms it; no read-back after a failed write.
bool switchOff(std::int32_t hotKey) {
    return writeKey(hotKey, false) == 0 && !readKey(hotKey);
}

bool restoreKey(std::int32_t hotKey, bool enabled) {
    return writeKey(hotKey, enabled) == 0 && readKey(hotKey) == enabled;
}

bool reportStatus(char status) {
    ssize_t put;
    do {
        put = ::write(STDOUT_FILENO, &status, 1);
    } while (put < 0 && errno == EINTR);
    return put == 1;
}

// Returns when the lease ends: silence, end of input, an "x", an error, or a pending signal.
void waitForRelease() {
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN | POLLHUP, 0};
        if (::poll(&input, 1, silenceMilliseconds) <= 0) {
            return;
        }
        char bytes[inputChunk];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0 || std::memchr(bytes, 'x', static_cast<std::size_t>(got)) != nullptr) {
            return;
        }
        if (endingSignalPending()) {
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return wrongArguments;
    }
    if (!openStandardDescriptors()) {
        return leaseRefused;
    }
    holdEndingSignals();
    if (!loadHotKeyFunctions()) {
        return layerMissing;
    }
    const Descriptor lease(openLease(argv[1]));
    if (lease.fd < 0) {
        return leaseRefused;
    }

    BootSession boot{};
    if (platform::posix::readBootSession(boot, bootSessionLimit) == 0) {
        return bootSessionUnreadable;
    }
    if (!restoreStaleLease(lease.fd, boot)) {
        return staleRestoreFailed;
    }

    const std::uint32_t saved =
        (readKey(commandTab) ? 1u : 0u) | (readKey(commandShiftTab) ? 2u : 0u);
    if (!saveLease(lease.fd, boot, saved)) {
        return saveFailed;
    }

    const bool firstOff = switchOff(commandTab);
    const bool secondOff = switchOff(commandShiftTab);
    const char status = firstOff && secondOff ? '1' : '0';
    if (reportStatus(status) && status == '1') {
        waitForRelease();
    }

    const bool firstBack = restoreKey(commandTab, (saved & 1) != 0);
    const bool secondBack = restoreKey(commandShiftTab, (saved & 2) != 0);
    if (!firstBack || !secondBack) {
        return restoreFailed; // the lease keeps the saved state for the next run
    }
    if (::ftruncate(lease.fd, 0) == 0) {
        ::fsync(lease.fd);
    }
    return restored;
}
