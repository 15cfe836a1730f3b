#pragma once

// The state of the system's symbolic hot keys 1 (Command-Tab) and 2 (Command-Shift-Tab) on this
// desktop: a four-byte file that the hot-key layer (libsymbolichotkeys.so, loaded by keystay)
// writes and the simulated desktop reads. Two bytes per hot key, state then fault:
//
//   state  '1' enabled, '0' disabled
//   fault  '.' none, 'F' every write fails, 'D' writes that disable fail,
//          'E' writes that enable fail, 'I' writes report success but change nothing
//
// A missing or short file reads as "1.1." (the bytes it lacks take those values), so `cat` of
// the file shows the state at any moment. Every access opens the file without following links,
// creates it with mode 0600, and holds `flock` while it reads or writes.
//
// Header-only and free of heap allocation: keystay calls it through the layer and allocates
// nothing of its own, and the simulated desktop includes it directly.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace platform::posix {

// Results of a write, as the window server's error codes: success, general failure, and an
// argument it does not know.
inline constexpr std::int32_t symbolicHotKeySuccess = 0;
inline constexpr std::int32_t symbolicHotKeyFailure = 1000;
inline constexpr std::int32_t symbolicHotKeyIllegalArgument = 1001;

inline constexpr const char* symbolicHotKeyFileName = "symbolic-hotkeys";

enum class SymbolicHotKeyFault : char {
    none = '.',
    everyWrite = 'F',
    disablingWrites = 'D',
    enablingWrites = 'E',
    ignoredWrites = 'I',
};

// The file's four bytes, decoded leniently: any state byte but '0' is enabled, any unknown fault
// byte is no fault, so a damaged file never disables Command-Tab by accident.
struct SymbolicHotKeys {
    static constexpr std::size_t size = 4;
    std::array<char, size> bytes{'1', '.', '1', '.'};

    static constexpr bool isKnown(std::int32_t hotKey) { return hotKey == 1 || hotKey == 2; }
    static constexpr std::size_t stateOffset(std::int32_t hotKey) {
        return static_cast<std::size_t>(hotKey - 1) * 2;
    }

    bool enabled(std::int32_t hotKey) const { return bytes[stateOffset(hotKey)] != '0'; }
    SymbolicHotKeyFault fault(std::int32_t hotKey) const {
        switch (const char byte = bytes[stateOffset(hotKey) + 1]) {
        case 'F':
        case 'D':
        case 'E':
        case 'I':
            return static_cast<SymbolicHotKeyFault>(byte);
        default:
            return SymbolicHotKeyFault::none;
        }
    }
    // Whether a write of `enable` to `hotKey` fails under the key's fault.
    bool refuses(std::int32_t hotKey, bool enable) const {
        switch (fault(hotKey)) {
        case SymbolicHotKeyFault::everyWrite:
            return true;
        case SymbolicHotKeyFault::disablingWrites:
            return !enable;
        case SymbolicHotKeyFault::enablingWrites:
            return enable;
        default:
            return false;
        }
    }
};

namespace detail {

// Copies `text` into `out` with its terminator; false when it does not fit.
inline bool copyPath(std::span<char> out, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length + 1 > out.size()) {
        return false;
    }
    std::memcpy(out.data(), text, length + 1);
    return true;
}

inline const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A folder other users cannot reach: a real directory (not a link), owned by the real user,
// without group or other permissions.
inline bool isPrivateFolder(const char* path) {
    struct stat status {};
    return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
           (status.st_mode & 077) == 0;
}

// Opens the state file for one access, creating it, and checks that it is a regular file.
inline int openStateFile(const char* path) {
    const int fd =
        ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads the record under the caller's lock; returns how many of its bytes the file holds, or -1.
inline int readRecord(int fd, SymbolicHotKeys& keys) {
    char raw[SymbolicHotKeys::size];
    ssize_t got;
    do {
        got = ::pread(fd, raw, sizeof raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return -1;
    }
    std::memcpy(keys.bytes.data(), raw, static_cast<std::size_t>(got));
    return static_cast<int>(got);
}

inline bool writeAll(int fd, const char* bytes, std::size_t count, off_t offset) {
    ssize_t put;
    do {
        put = ::pwrite(fd, bytes, count, offset);
    } while (put < 0 && errno == EINTR);
    return put == static_cast<ssize_t>(count);
}

} // namespace detail

// The simulation folder, written into `out`: $TOVALINE_SIM_DIR, or "tovaline-sim-<uid>" in
// $XDG_RUNTIME_DIR (or $TMPDIR, or /tmp). Created with mode 0700 when absent; false when the
// path does not fit or the folder is not private to the user, since other users could then
// plant or read what the simulation keeps there.
inline bool simulationFolder(std::span<char> out) {
    if (const char* folder = detail::environment("TOVALINE_SIM_DIR")) {
        if (!detail::copyPath(out, folder)) {
            return false;
        }
    } else {
        const char* base = detail::environment("XDG_RUNTIME_DIR");
        if (base == nullptr) {
            base = detail::environment("TMPDIR");
        }
        if (base == nullptr) {
            base = "/tmp";
        }
        const int length = std::snprintf(out.data(), out.size(), "%s/tovaline-sim-%u", base,
                                         static_cast<unsigned>(::getuid()));
        if (length < 0 || static_cast<std::size_t>(length) >= out.size()) {
            return false;
        }
    }
    if (::mkdir(out.data(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return detail::isPrivateFolder(out.data());
}

// The state file's path, written into `out`: $TOVALINE_SYMBOLIC_HOTKEYS, or "symbolic-hotkeys"
// in the simulation folder. False when there is none.
inline bool symbolicHotKeyPath(std::span<char> out) {
    if (const char* file = detail::environment("TOVALINE_SYMBOLIC_HOTKEYS")) {
        return detail::copyPath(out, file);
    }
    if (!simulationFolder(out)) {
        return false;
    }
    const std::size_t length = std::strlen(out.data());
    const int added =
        std::snprintf(out.data() + length, out.size() - length, "/%s", symbolicHotKeyFileName);
    return added >= 0 && static_cast<std::size_t>(added) < out.size() - length;
}

using SymbolicHotKeyPath = std::array<char, PATH_MAX>;

// The current state, or none when the file cannot be opened, locked or read. Without `wait`, also
// none at once while another access holds the lock for a write.
inline std::optional<SymbolicHotKeys> readSymbolicHotKeys(const char* path, bool wait = true) {
    const int fd = detail::openStateFile(path);
    if (fd < 0) {
        return std::nullopt;
    }
    SymbolicHotKeys keys;
    const bool read =
        detail::lock(fd, wait ? LOCK_SH : LOCK_SH | LOCK_NB) && detail::readRecord(fd, keys) >= 0;
    ::close(fd);
    if (!read) {
        return std::nullopt;
    }
    return keys;
}

// Sets one hot key's state, honouring its fault byte. Writes only that key's state byte, or,
// when the file is short, the whole record, so the other key's bytes are never lost.
inline std::int32_t writeSymbolicHotKey(const char* path, std::int32_t hotKey, bool enable) {
    if (!SymbolicHotKeys::isKnown(hotKey)) {
        return symbolicHotKeyIllegalArgument;
    }
    const int fd = detail::openStateFile(path);
    if (fd < 0) {
        return symbolicHotKeyFailure;
    }
    std::int32_t result = symbolicHotKeyFailure;
    SymbolicHotKeys keys;
    const int held = detail::lock(fd, LOCK_EX) ? detail::readRecord(fd, keys) : -1;
    if (held >= 0 && !keys.refuses(hotKey, enable)) {
        if (keys.fault(hotKey) == SymbolicHotKeyFault::ignoredWrites) {
            result = symbolicHotKeySuccess;
        } else {
            const std::size_t offset = SymbolicHotKeys::stateOffset(hotKey);
            keys.bytes[offset] = enable ? '1' : '0';
            const bool written =
                held == static_cast<int>(SymbolicHotKeys::size)
                    ? detail::writeAll(fd, &keys.bytes[offset], 1, static_cast<off_t>(offset))
                    : detail::writeAll(fd, keys.bytes.data(), keys.bytes.size(), 0);
            result = written ? symbolicHotKeySuccess : symbolicHotKeyFailure;
        }
    }
    ::close(fd); // releases the lock
    return result;
}

} // namespace platform::posix
