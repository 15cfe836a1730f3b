#pragma once

// Whole files read from outside the program (a scene, a bundle's information file, a state file)
// without trusting what the path names: a FIFO or a device never blocks or floods the reader,
// and a file larger than its limit is refused before it is read.

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::posix {

// The whole content of a regular file, or why there is none.
struct FileContents {
    enum class Status { read, cannotOpen, notRegular, tooLarge, cannotRead };

    Status status = Status::read;
    int error = 0;         // errno when the file cannot be opened or read
    std::size_t limit = 0; // the limit the file went past, when it is too large
    std::string text;

    explicit operator bool() const { return status == Status::read; }
    // What went wrong, for a message: "cannot be opened (No such file or directory)", "not a
    // regular file", "larger than 64 MiB", "cannot be read (Input/output error)".
    std::string problem() const;
};

// Reads `fd` to its end when it is a regular file of at most `limit` bytes; a file that grows
// past the limit while it is read is too large too. The descriptor's position moves to the end.
FileContents readRegularFile(int fd, std::size_t limit);
// Opens `path` for reading without waiting (O_NONBLOCK, so opening a FIFO returns at once), then
// reads it as above.
FileContents readRegularFile(const std::filesystem::path& path, std::size_t limit);
// The same for the entry `name` of the open folder `folder`, never through a symbolic link.
FileContents readRegularFileAt(int folder, const char* name, std::size_t limit);

// Whether `path` is a regular file (after following links) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

} // namespace platform::posix
