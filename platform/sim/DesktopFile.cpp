/*
 * Shares the simulated desktop between processes through a file in the simulation folder. The
 * writer's State, captured by a desktop listener, serializes the scene under its own mutex, writes
 * it to a per-process temporary file and renames that over the desktop file, pushing the
 * modification time past the last one it wrote. The reader stats the same descriptor it reads from
 * and parses again only when device, inode, size or modification time differ, caching the
 * resulting Desktop. The capture and window-server facilities answer from the reader's latest
 * desktop, and each capture first appends one line to the capture log.
 */
#include "platform/sim/DesktopFile.h"

#include "platform/Log.h"
#include "platform/posix/Files.h"
#include "platform/posix/JsonFile.h"
#include "platform/posix/PrivateFolder.h"
#include "platform/sim/SceneFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

using posix::UniqueFd;

namespace {

void logProblem(const std::string& text) {
    log(LogCategory::diagnostics, LogLevel::error, text);
}

// The simulation folder, opened and checked once; empty (after a line in the log) when there is
// none that only this user can reach.
UniqueFd openSimulationFolder(std::string_view user) {
    UniqueFd folder = posix::openSimulationFolder();
    if (!folder) {
        logProblem(std::string(user) + ": no usable simulation folder, so the desktop file is " +
                   "not shared");
    }
    return folder;
}

// Strict order of two times: seconds first, nanoseconds only when the seconds tie, so equal times
// are not after each other.
bool isAfter(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

} // namespace

// MARK: Writer

struct DesktopFileWriter::State {
    // Serializes writes from the constructor and the listener, so failing and lastModified change
    // under one writer at a time.
    std::mutex mutex;
    UniqueFd folder;
    // Time of the last version written; zero until the first success, so any real clock reading is
    // after it.
    std::timespec lastModified{};
    // Set while writes fail, so a run of failures logs only its first.
    bool failing = false;

    // Writes the desktop as it is now. Versions are written in the order of the calls, each at
    // least as new as the one before.
    void write(const Desktop& desktop) {
        std::lock_guard lock(mutex);
        const std::string text = writeScene(desktop.scene()).dump();
        // The process id in the name keeps two writer processes in one folder off the same
        // temporary file.
        const std::string temporary =
            std::string(desktopFileName) + "." + std::to_string(::getpid()) + ".tmp";
        // A leftover of an earlier run, whatever it is, goes; O_EXCL then makes a fresh file.
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        UniqueFd file(::openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        std::timespec modified{};
        ::clock_gettime(CLOCK_REALTIME, &modified);
        // When the clock has not passed the last version (same tick, or stepped back), the new
        // time is the last one plus a nanosecond; a last time of {5, 999999999} becomes {6, 0}
        // through the carry below.
        if (!isAfter(modified, lastModified)) {
            modified = lastModified;
            if (++modified.tv_nsec == 1'000'000'000) {
                modified.tv_nsec = 0;
                ++modified.tv_sec;
            }
        }
        // futimens takes access then modification time; UTIME_OMIT leaves the access time alone.
        const std::timespec times[2] = {{0, UTIME_OMIT}, modified};
        // The creation mode passes through the umask; it is set outright.
        const bool written = file && ::fchmod(file.get(), 0600) == 0 &&
                             posix::writeAll(file.get(), text) &&
                             ::futimens(file.get(), times) == 0 &&
                             ::renameat(folder.get(), temporary.c_str(), folder.get(),
                                        std::string(desktopFileName).c_str()) == 0;
        // Saved before unlinkat below can change errno, so the log names the cause from the chain.
        const int error = errno;
        // The earlier desktop file stays in place, and lastModified is kept so the next success is
        // still later.
        if (!written) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            if (!failing) {
                logProblem("The desktop file cannot be written (" +
                           std::system_category().message(error) + ")");
            }
            failing = true;
            return;
        }
        // A success re-arms the one-time failure log.
        failing = false;
        lastModified = modified;
    }
};

DesktopFileWriter::DesktopFileWriter(const std::shared_ptr<Desktop>& desktop) : desktop_(desktop) {
    auto state = std::make_shared<State>();
    state->folder = openSimulationFolder("The simulated desktop");
    // No listener is added here, so listener_ stays 0 and writing() reports false.
    if (!state->folder) {
        return;
    }
    // The listener holds the desktop weakly: the desktop holds the listener. It listens before
    // the first version is written, so no change can fall between the two.
    listener_ = desktop->addListener([state, weak = std::weak_ptr<Desktop>(desktop)](const Event&) {
        if (const auto desktop = weak.lock()) {
            state->write(*desktop);
        }
    });
    state->write(*desktop);
}

DesktopFileWriter::~DesktopFileWriter() {
    // The listener is removed only while the desktop lives and one was added.
    if (const auto desktop = desktop_.lock(); desktop && listener_ != 0) {
        desktop->removeListener(listener_);
    }
}

// MARK: Reader

bool DesktopFileReader::Stamp::operator==(const Stamp& other) const {
    // Nanoseconds are compared too: two versions of one size within a second must still differ.
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

DesktopFileReader::DesktopFileReader() : folder_(openSimulationFolder("The preview worker")) {}

std::shared_ptr<Desktop> DesktopFileReader::desktop() {
    // Keeps stamp_ and desktop_ consistent across threads; concurrent callers wait for one parse.
    std::lock_guard lock(mutex_);
    // The stamp and the text come from one open file, so they belong to the same version.
    UniqueFd file;
    struct stat status {};
    if (folder_) {
        // O_NOFOLLOW refuses a symbolic link at the name; O_NONBLOCK keeps the open from blocking
        // on a FIFO.
        file.reset(::openat(folder_.get(), std::string(desktopFileName).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    // Dropping the stamp makes a file that reappears be parsed even if its stamp equals the old
    // one.
    if (!file || ::fstat(file.get(), &status) != 0) {
        stamp_.reset();
        desktop_.reset();
        return nullptr;
    }
    const Stamp stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    // An unchanged stamp returns the cache, null if that version failed, so an invalid version is
    // logged only once.
    if (stamp_ == stamp) {
        return desktop_;
    }
    // The stamp is kept before parsing, so a version that fails is not read again.
    stamp_ = stamp;
    desktop_.reset();
    std::string problem;
    // Each step that fails leaves its reason in problem, which the log line below reports.
    const posix::FileContents contents = posix::readRegularFile(file.get(), sceneFileLimit);
    if (!contents) {
        problem = contents.problem();
    } else if (auto json = posix::parseJSON(contents.text, &problem)) {
        if (auto scene = readScene(*json, &problem)) {
            desktop_ = Desktop::make(std::move(*scene), &problem);
        }
    }
    if (!desktop_) {
        logProblem("The desktop file is not a valid scene: " + problem);
    }
    return desktop_;
}

bool DesktopFileReader::appendCaptureLine(std::string_view line) {
    if (!folder_) {
        return false;
    }
    // O_APPEND places every write at the end; O_CREAT with 0600 makes the log when it is missing.
    UniqueFd file(::openat(folder_.get(), std::string(captureLogName).c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0600));
    struct stat status {};
    // Only a regular file takes lines; anything else under the name is left untouched.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // One write of the whole line: lines of concurrent captures never mix.
    std::string text(line);
    text.push_back('\n');
    return posix::writeAll(file.get(), text);
}

// MARK: Facilities

DesktopFileScreenCapture::DesktopFileScreenCapture(std::shared_ptr<DesktopFileReader> reader,
                                                   Scheduler& scheduler)
    : reader_(std::move(reader)),
      capture_([reader = reader_] { return reader->desktop(); }, scheduler) {}

namespace {

// Window 42 captured as a 640 by 480 screenshot gives "window 42 screenshot 640x480".
std::string captureLine(const ContentFilter& filter, std::string_view path, std::int64_t width,
                        std::int64_t height) {
    return "window " + std::to_string(filter.window.windowID) + " " + std::string(path) + " " +
           std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

void DesktopFileScreenCapture::captureImage(const ContentFilter& filter,
                                            const StreamConfiguration& configuration,
                                            ImageHandler handler) {
    // Logged before the capture starts and whatever it returns; a failed append does not stop the
    // capture.
    reader_->appendCaptureLine(
        captureLine(filter, "stream", configuration.width, configuration.height));
    capture_.captureImage(filter, configuration, std::move(handler));
}

void DesktopFileScreenCapture::captureScreenshot(const ContentFilter& filter,
                                                 const ScreenshotConfiguration& configuration,
                                                 ImageHandler handler) {
    reader_->appendCaptureLine(
        captureLine(filter, "screenshot", configuration.width, configuration.height));
    capture_.captureScreenshot(filter, configuration, std::move(handler));
}

std::optional<PropertyValue> DesktopFileWindowServer::copyWindowList(std::uint32_t options,
                                                                     std::uint32_t relativeTo) {
    const auto desktop = reader_->desktop();
    // A missing or invalid file gives no list at all.
    return desktop ? desktop->windowList(options, relativeTo) : std::nullopt;
}

} // namespace platform::sim
