/*
 * Reads whole regular files under a size limit and reports any failure as a FileContents status
 * with the errno behind it. The path and folder-entry overloads open without blocking and hand the
 * descriptor to the descriptor overload. That overload checks the type and size through fstat,
 * then reads to end of file without ever growing its buffer past one byte over the limit. problem
 * turns a status into a phrase for messages.
 */
#include "platform/posix/Files.h"

#include "platform/posix/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

namespace {

FileContents failed(FileContents::Status status, int error = 0) {
    FileContents contents;
    contents.status = status;
    contents.error = error;
    return contents;
}

std::string describeSize(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    // Whole mebibytes print as such and other sizes print in bytes: 67108864 gives "64 MiB", 65536
    // gives "65536 bytes".
    if (bytes >= mebibyte && bytes % mebibyte == 0) {
        return std::to_string(bytes / mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

} // namespace

std::string FileContents::problem() const {
    const auto reason = [this] { return " (" + std::system_category().message(error) + ")"; };
    switch (status) {
    case Status::read:
        break;
    case Status::cannotOpen:
        return "cannot be opened" + reason();
    case Status::notRegular:
        return "not a regular file";
    case Status::tooLarge:
        return "larger than " + describeSize(limit);
    case Status::cannotRead:
        return "cannot be read" + reason();
    }
    return {};
}

FileContents readRegularFile(int fd, std::size_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return failed(FileContents::Status::cannotRead, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return failed(FileContents::Status::notRegular);
    }
    FileContents contents;
    contents.limit = limit;
    const auto tooLarge = [&contents] {
        contents.status = FileContents::Status::tooLarge;
        contents.text.clear();
        return std::move(contents);
    };
    // This check comes before the buffer is sized, so a file that is too large by its stat costs
    // no memory.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        return tooLarge();
    }
    // One byte more than the size shows a file that grew while it was read.
    contents.text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        // A full buffer either proves the file too large or doubles, capped at limit + 1. With
        // limit 100 and a stat size of 10, the buffer starts at 11; if all 11 bytes arrive it
        // grows to 22, 44, 88 and then 101, and filling those 101 means more than 100 bytes, so
        // the file is too large.
        if (filled == contents.text.size()) {
            if (filled > limit) {
                return tooLarge();
            }
            contents.text.resize(std::min(limit + 1, filled * 2));
        }
        const auto count =
            readSome(fd, contents.text.data() + filled, contents.text.size() - filled);
        if (!count) {
            return failed(FileContents::Status::cannotRead, errno);
        }
        // End of file: the string is cut to the bytes read, which also covers a file that shrank
        // after fstat.
        if (*count == 0) {
            contents.text.resize(filled);
            return contents;
        }
        filled += *count;
    }
}

FileContents readRegularFile(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return failed(FileContents::Status::cannotOpen, errno);
    }
    return readRegularFile(fd.get(), limit);
}

FileContents readRegularFileAt(int folder, const char* name, std::size_t limit) {
    const UniqueFd fd(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return failed(FileContents::Status::cannotOpen, errno);
    }
    return readRegularFile(fd.get(), limit);
}

// stat follows links; access checks against the real user and group IDs, not the effective ones.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace platform::posix
