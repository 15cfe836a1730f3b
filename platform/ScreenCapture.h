#pragma once

// Screen capture as the system offers it to the preview worker: whether this process may
// capture the screen, the state of the user's session, the windows that may be captured (the
// shareable content), a filter that isolates one window, and captures of that window as a
// stream frame or as a screenshot. The calls that complete later call their handler once, on a
// thread of the facility's own (a capture that hangs never calls it).

#include "core/Geometry.h"
#include "platform/Image.h"
#include "platform/PropertyValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Keys of the session dictionary.
struct SessionKey {
    // A number, true while the session is the one on the console.
    static constexpr std::string_view onConsole = "kCGSSessionOnConsoleKey";
    // A number, true while the screen is locked; missing when it is not.
    static constexpr std::string_view screenIsLocked = "CGSSessionScreenIsLocked";
};

// The error object a capture call completes with, known by its code.
struct CaptureError {
    std::int64_t code = 0;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// Codes of some of the capture system's errors.
struct CaptureErrorCode {
    // The user has not allowed this process to capture the screen.
    static constexpr std::int64_t userDeclined = -3801;
    // What was to be captured is gone.
    static constexpr std::int64_t noCaptureSource = -3815;
};

// A window that may be captured.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    SwitcherCore::Rect frame{}; // points, global, origin at the top left
    bool isOnScreen = false;
    // The process id of the application that owns it; none when it has no owning application.
    std::optional<std::int32_t> owningApplication{};
    friend bool operator==(const ShareableWindow&, const ShareableWindow&) = default;
};

struct ShareableContent {
    std::vector<ShareableWindow> windows{};
    friend bool operator==(const ShareableContent&, const ShareableContent&) = default;
};

// What a capture draws: one window by itself, whatever the desktop around it shows, and the
// rectangle of its content in points.
struct ContentFilter {
    ShareableWindow window{};
    SwitcherCore::Rect contentRect{};
};

// A capture through a stream's configuration: the image's pixel size and what it includes.
struct StreamConfiguration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool ignoreShadowsSingleWindow = false;
    bool includeChildWindows = true;
};

// A screenshot's configuration (the operating system's version 26 and later).
struct ScreenshotConfiguration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool showsCursor = true;
    bool ignoreShadows = false;
    bool ignoreClipping = false;
    bool includeChildWindows = true;
    std::int64_t dynamicRange = 0; // 0: standard dynamic range
    std::optional<std::string> fileURL{};
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether this process may capture the screen now. It only tests: it never asks the user.
    virtual bool preflightAccess() = 0;
    // Asks the user to allow this process to capture the screen (the system asks once; later
    // requests only answer). Answers whether it may capture now.
    virtual bool requestAccess() = 0;
    // The current user session's dictionary (SessionKey); nothing when there is none.
    virtual std::optional<PropertyValue> currentSessionDictionary() = 0;

    using ContentHandler = std::function<void(std::optional<ShareableContent> content,
                                              std::optional<CaptureError> error)>;
    // The windows that may be captured, desktop windows left out when `excludeDesktopWindows`,
    // only those on screen when `onScreenWindowsOnly`. The handler gets content, an error, or
    // neither.
    virtual void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                  ContentHandler handler) = 0;

    // A filter that captures `window` by itself.
    virtual ContentFilter windowFilter(const ShareableWindow& window) = 0;

    using ImageHandler =
        std::function<void(std::shared_ptr<const Image> image, std::optional<CaptureError> error)>;
    // One image of the filter's window at the configured size, through a stream configuration
    // or as a screenshot. The handler gets an image, an error, or neither.
    virtual void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                              ImageHandler handler) = 0;
    virtual void captureScreenshot(const ContentFilter& filter,
                                   const ScreenshotConfiguration& configuration,
                                   ImageHandler handler) = 0;

    // The operating system's major version (26 for version 26.x).
    virtual std::int64_t operatingSystemMajorVersion() = 0;
};

} // namespace platform
