/*
 * Turns inotify events on a file's folder into calls of a callback on the main loop. The
 * constructor fills a shared State with the inotify descriptor, the file's entry name and the
 * callback, and registers the descriptor with the main loop. Each time the descriptor turns
 * readable, the handler locks the state weakly, drains every pending event and runs the callback
 * once when any event named the entry or the queue overflowed. The move assignment and the
 * destructor both cancel the loop's watch before they drop the state.
 */
#include "platform/posix/FileChangeWatch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

namespace platform::posix {

struct FileChangeWatch::State {
    UniqueFd fd;
    std::string name;
    std::function<void()> onChange;

    // Reads every pending event: true when one was about the file (or some were lost).
    bool drain() const {
        // The descriptor is non-blocking, so the loop below reads again and again until nothing is
        // left, and no event stays queued to fire a second time later.
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count <= 0) {
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                return changed;
            }
            // Each record is a header followed by `len` bytes of name padded with NULs, so the
            // name compares as a C string; the loop stops once less than a header remains.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* entry = buffer + at + sizeof event;
                changed = changed || (event.mask & IN_Q_OVERFLOW) != 0 ||
                          (event.len > 0 && name == entry);
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }
};

FileChangeWatch::FileChangeWatch(MainLoop& main, const std::filesystem::path& file,
                                 std::function<void()> onChange) {
    auto state = std::make_shared<State>();
    state->fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state->name = file.filename().string();
    state->onChange = std::move(onChange);
    // A bare name such as defaults.json has no parent path, so the current folder is watched.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    // Data written, not opened or closed: the file's readers open it for writing too.
    constexpr std::uint32_t events =
        IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
    // Any failure leaves state_ and watch_ empty, so the watch tests false, and the State made
    // here is freed on return.
    if (!state->fd || state->name.empty() || !state->onChange ||
        ::inotify_add_watch(state->fd.get(), folder.c_str(), events) < 0) {
        return;
    }
    state_ = state;
    // The watch holds the state weakly: the handle owns it and cancels the watch first.
    watch_ = main.watchReadable(state->fd.get(), [weak = std::weak_ptr<State>(state)] {
        if (const auto state = weak.lock(); state && state->drain()) {
            state->onChange();
        }
    });
}

FileChangeWatch& FileChangeWatch::operator=(FileChangeWatch&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

FileChangeWatch::~FileChangeWatch() {
    cancel();
}

void FileChangeWatch::cancel() {
    watch_.cancel();
    state_.reset();
}

} // namespace platform::posix
