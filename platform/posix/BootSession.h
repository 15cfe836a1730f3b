#pragma once

// The boot session: an identifier that changes with every start of the machine. Records that
// must not outlive a reboot (keystay's lease, the window-order receipt) carry it.
//
// Header-only and free of heap allocation, because keystay shares it with the application and
// keystay allocates nothing of its own. Each caller passes its own buffer and length limit.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

namespace platform::posix {

// The kernel's identifier of the running boot, one line of text.
inline constexpr const char* kernelBootIdPath = "/proc/sys/kernel/random/boot_id";

// The longest file the reader takes in, newline included; anything longer is refused whatever
// the caller's limit.
inline constexpr std::size_t bootSessionFileLimit = 256;

// The file the boot session is read from: $TOVALINE_BOOT_ID_FILE when set and not empty (tests
// give every run a boot of its own), else the kernel's.
inline const char* bootSessionPath() {
    const char* override = std::getenv("TOVALINE_BOOT_ID_FILE");
    return override != nullptr && *override != '\0' ? override : kernelBootIdPath;
}

// Reads the boot session into `buffer`, which is zero-filled first, so the bytes after the value
// stay zero and whole buffers compare byte for byte. The value is the file's content without its
// one trailing newline. Returns the value's length, or 0 when the file cannot be read, the value
// is empty, or it is longer than `limit` (or than the buffer) bytes; the buffer is then all zero.
inline std::size_t readBootSession(std::span<char> buffer, std::size_t limit,
                                   const char* path = bootSessionPath()) {
    std::memset(buffer.data(), 0, buffer.size());
    if (limit > buffer.size()) {
        limit = buffer.size();
    }

    // Non-blocking, so that a FIFO at an overridden path reads as empty instead of hanging.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    char raw[bootSessionFileLimit + 1];
    std::size_t length = 0;
    bool failed = false;
    while (length < sizeof raw) {
        const ssize_t got = ::read(fd, raw + length, sizeof raw - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed || length > bootSessionFileLimit) {
        return 0;
    }

    if (length > 0 && raw[length - 1] == '\n') {
        --length;
    }
    if (length == 0 || length > limit) {
        return 0;
    }
    std::memcpy(buffer.data(), raw, length);
    return length;
}

} // namespace platform::posix
