#pragma once

// The simulated desktop seen from a second process. The preview worker is a process of its own,
// so it cannot share the application's Desktop object: the application's desktop is written as a
// scene into "desktop.json" in the simulation folder (simulationFolder, SymbolicHotKeyFile.h)
// after every change, and the worker answers its window list and its screen capture from the
// latest version of that file. Each capture the worker starts adds one line to "captures.log"
// beside it, so whoever runs the simulation can see what was captured and how.

#include "platform/Runtime.h"
#include "platform/ScreenCapture.h"
#include "platform/WindowServer.h"
#include "platform/posix/Process.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/DesktopScreenCapture.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace platform::sim {

inline constexpr std::string_view desktopFileName = "desktop.json";
inline constexpr std::string_view captureLogName = "captures.log";

// Keeps "desktop.json" equal to a desktop: written when attached and again, atomically (a
// temporary file of mode 0600 renamed over it), from a listener on every change, so the file is
// current when the change returns. Each version carries a modification time later than the one
// before, even within one tick of the file system's clock, so a reader that compares inode, size
// and modification time never takes a new version for the old one. Destroying the writer stops
// the writing; the file stays.
class DesktopFileWriter {
public:
    // The writer of `desktop` into the simulation folder. Without a usable simulation folder it
    // logs once and writes nothing.
    explicit DesktopFileWriter(const std::shared_ptr<Desktop>& desktop);
    ~DesktopFileWriter();
    DesktopFileWriter(const DesktopFileWriter&) = delete;
    DesktopFileWriter& operator=(const DesktopFileWriter&) = delete;

    // Whether it writes (a usable simulation folder was found).
    bool writing() const { return listener_ != 0; }

private:
    struct State;
    std::weak_ptr<Desktop> desktop_;
    std::uint64_t listener_ = 0;
};

// The latest version of "desktop.json" as a Desktop. The file is read again only when its inode,
// size or modification time changed; a missing file, or one that is not a valid scene, gives
// none. Any thread.
class DesktopFileReader {
public:
    // The reader of the simulation folder's file. Without a usable simulation folder it logs
    // once and every read gives none.
    DesktopFileReader();
    DesktopFileReader(const DesktopFileReader&) = delete;
    DesktopFileReader& operator=(const DesktopFileReader&) = delete;

    std::shared_ptr<Desktop> desktop();
    // Adds one line (a newline is added) to "captures.log"; false when it cannot.
    bool appendCaptureLine(std::string_view line);

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec modified{};
        bool operator==(const Stamp& other) const;
    };

    posix::UniqueFd folder_;
    std::mutex mutex_;
    std::optional<Stamp> stamp_;
    std::shared_ptr<Desktop> desktop_;
};

// Screen capture answered from the latest desktop file (SimScreenCapture over the reader): a
// missing or invalid file means capturing is not permitted. Every capture started adds a line
// "window N screenshot|stream WxH" to the capture log.
class DesktopFileScreenCapture final : public ScreenCapture {
public:
    DesktopFileScreenCapture(std::shared_ptr<DesktopFileReader> reader, Scheduler& scheduler);

    bool preflightAccess() override { return capture_.preflightAccess(); }
    bool requestAccess() override { return capture_.requestAccess(); }
    std::optional<PropertyValue> currentSessionDictionary() override {
        return capture_.currentSessionDictionary();
    }
    void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          ContentHandler handler) override {
        capture_.shareableContent(excludeDesktopWindows, onScreenWindowsOnly, std::move(handler));
    }
    ContentFilter windowFilter(const ShareableWindow& window) override {
        return capture_.windowFilter(window);
    }
    void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                      ImageHandler handler) override;
    void captureScreenshot(const ContentFilter& filter,
                           const ScreenshotConfiguration& configuration,
                           ImageHandler handler) override;
    std::int64_t operatingSystemMajorVersion() override {
        return capture_.operatingSystemMajorVersion();
    }

private:
    std::shared_ptr<DesktopFileReader> reader_;
    SimScreenCapture capture_;
};

// The window list of the latest desktop file; none while the file is missing or invalid. The
// private functions are all missing and posting events is not allowed: a reader of the file
// needs the list alone.
class DesktopFileWindowServer final : public WindowServer {
public:
    explicit DesktopFileWindowServer(std::shared_ptr<DesktopFileReader> reader)
        : reader_(std::move(reader)) {}

    std::optional<PropertyValue> copyWindowList(std::uint32_t options,
                                                std::uint32_t relativeToWindow) override;
    MainConnectionIDFunction lookUpMainConnectionID() override { return {}; }
    CopySpacesForWindowsFunction lookUpCopySpacesForWindows() override { return {}; }
    CopyManagedDisplaySpacesFunction lookUpCopyManagedDisplaySpaces() override { return {}; }
    WindowQueryWindowsFunction lookUpWindowQueryWindows() override { return {}; }
    WindowQueryResultCopyWindowsFunction lookUpWindowQueryResultCopyWindows() override {
        return {};
    }
    WindowIteratorAdvanceFunction lookUpWindowIteratorAdvance() override { return {}; }
    WindowIteratorGetWindowIDFunction lookUpWindowIteratorGetWindowID() override { return {}; }
    WindowIteratorGetParentIDFunction lookUpWindowIteratorGetParentID() override { return {}; }
    WindowIteratorGetPIDFunction lookUpWindowIteratorGetPID() override { return {}; }
    GetProcessForPIDFunction lookUpGetProcessForPID() override { return {}; }
    SetFrontProcessWithOptionsFunction lookUpSetFrontProcessWithOptions() override { return {}; }
    SpaceSetFrontPSNFunction lookUpSpaceSetFrontPSN() override { return {}; }
    PostEventRecordToFunction lookUpPostEventRecordTo() override { return {}; }
    bool preflightPostEventAccess() override { return false; }

private:
    std::shared_ptr<DesktopFileReader> reader_;
};

} // namespace platform::sim
