#pragma once

// Tells the main loop when a file may have changed, without looking at it in the meantime: an
// inotify watch on the file's folder for data written to the entry of that name, and for the
// entry being created, removed or renamed to or from the name. A file that is missing when the
// watch starts is seen once it is created. Reads of the file, even ones that open it for
// writing, tell nothing.

#include "platform/Runtime.h"
#include "platform/posix/Process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::posix {

class FileChangeWatch {
public:
    FileChangeWatch() = default;
    // Watches `file`: `onChange` runs on `main` after one or more changes (changes that come
    // before it runs are told once). An empty watch when the folder cannot be watched.
    FileChangeWatch(MainLoop& main, const std::filesystem::path& file,
                    std::function<void()> onChange);
    FileChangeWatch(FileChangeWatch&&) noexcept = default;
    FileChangeWatch& operator=(FileChangeWatch&& other) noexcept;
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;
    ~FileChangeWatch();

    // Ends the watch: no run of `onChange` starts afterwards. Main thread.
    void cancel();
    explicit operator bool() const { return static_cast<bool>(watch_); }

private:
    struct State;
    std::shared_ptr<State> state_;
    // Cancelled before the state (and its descriptor) goes.
    FdWatch watch_;
};

} // namespace platform::posix
