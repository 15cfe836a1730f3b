/*
 * Desktop's screen capture methods read or change the scene's capture settings under the desktop
 * mutex, and record an event for each access, content or capture request. SimScreenCapture
 * forwards each platform call to the desktop its source returns, answering as if capture were
 * declined when there is none. Each asynchronous call works in two steps: it records the request
 * to learn the scene's delay, then posts a job on a serial queue. That job asks the source again,
 * takes the answer from the desktop and passes it to the handler.
 */
#include "platform/sim/DesktopScreenCapture.h"

#include "platform/sim/PixelPattern.h"

#include <string>

namespace platform::sim {

using SwitcherCore::Rect;

bool Desktop::editScreenCapture(const std::function<void(ScreenCaptureSpec&)>& edit) {
    // The edit callback runs on the scene's capture settings inside change, under a
    // screenCaptureChanged event; the lambda answers true whatever the edit did.
    return change(Event{0, EventKind::screenCaptureChanged, 0, 0, "screen capture"},
                  [&](Scene& s, Event&) {
                      edit(s.screenCapture);
                      return true;
                  });
}

bool Desktop::requestCaptureAccess() {
    std::lock_guard lock(mutex_);
    // Only records the request; the answer is the scene's current permission, so asking never
    // grants access by itself.
    record(EventKind::screenCaptureAccessRequested, 0, 0, {});
    return scene_.screenCapture.permitted;
}

bool Desktop::setScreenLocked(bool locked) {
    return change(Event{0, EventKind::screenCaptureChanged, 0, 0,
                        locked ? "screen locked" : "screen unlocked"},
                  [&](Scene& s, Event&) {
                      // The session's other entries stay as they are.
                      PropertyDictionary entries;
                      // With no session yet, the new dictionary starts from onConsole = true;
                      // otherwise it copies the current entries.
                      if (const auto* now = s.screenCapture.session
                                                ? s.screenCapture.session->dictionary()
                                                : nullptr) {
                          entries = *now;
                      } else {
                          entries.emplace_back(std::string(SessionKey::onConsole), true);
                      }
                      // Every screenIsLocked entry is removed before one is re-added, so repeated
                      // calls never duplicate it. For example, unlocking {onConsole: true,
                      // screenIsLocked: true} leaves {onConsole: true}.
                      std::erase_if(entries, [](const auto& entry) {
                          return entry.first == SessionKey::screenIsLocked;
                      });
                      if (locked) {
                          entries.emplace_back(std::string(SessionKey::screenIsLocked), true);
                      }
                      s.screenCapture.session = PropertyValue(std::move(entries));
                      return true;
                  });
}

bool Desktop::capturePermitted() const {
    std::lock_guard lock(mutex_);
    return scene_.screenCapture.permitted;
}

std::optional<PropertyValue> Desktop::sessionDictionary() const {
    std::lock_guard lock(mutex_);
    return scene_.screenCapture.session;
}

std::int64_t Desktop::systemVersion() const {
    std::lock_guard lock(mutex_);
    return scene_.screenCapture.systemVersion;
}

double Desktop::requestShareableContent(bool onScreenWindowsOnly) {
    std::lock_guard lock(mutex_);
    record(EventKind::shareableContentRequested, 0, 0,
           onScreenWindowsOnly ? "on screen only" : "all windows");
    // The returned delay is how long SimScreenCapture waits before calling shareableContent for
    // the answer.
    return scene_.screenCapture.contentDelay;
}

Desktop::ContentAnswer Desktop::shareableContent(bool excludeDesktopWindows,
                                                 bool onScreenWindowsOnly) const {
    std::lock_guard lock(mutex_);
    const ScreenCaptureSpec& settings = scene_.screenCapture;
    // The checks run in order: permission, then the scene's content error, then missing content. A
    // declined permission wins over any set error; missing content answers with neither content
    // nor error.
    if (!settings.permitted) {
        return {std::nullopt, CaptureError{CaptureErrorCode::userDeclined}};
    }
    if (settings.contentError) {
        return {std::nullopt, CaptureError{*settings.contentError}};
    }
    if (settings.contentMissing) {
        return {};
    }
    ShareableContent content;
    for (const WindowSpec& w : scene_.windows) {
        const bool onScreen = isOnScreen(w);
        // Windows with a negative layer count as desktop windows here, so a window on layer -1 is
        // dropped when excludeDesktopWindows is set.
        if (!w.capture.shareable || (excludeDesktopWindows && w.layer < 0) ||
            (onScreenWindowsOnly && !onScreen)) {
            continue;
        }
        content.windows.push_back(ShareableWindow{w.number, w.frame, onScreen, w.owner});
    }
    return {std::move(content), std::nullopt};
}

ContentFilter Desktop::windowFilter(const ShareableWindow& window) const {
    std::lock_guard lock(mutex_);
    // The content rect sits at the origin with the window's frame size, adjusted by the scene's
    // deltas. A frame of 800x600 with deltas -2 and -30 gives 798x570.
    Rect content(0, 0, window.frame.size.width, window.frame.size.height);
    if (const WindowSpec* w = findWindow(window.windowID)) {
        content.size.width += w->capture.contentWidthDelta;
        content.size.height += w->capture.contentHeightDelta;
    }
    return ContentFilter{window, content};
}

double Desktop::requestCapture(std::uint32_t window, std::int64_t width, std::int64_t height,
                               bool screenshot) {
    std::lock_guard lock(mutex_);
    const WindowSpec* w = findWindow(window);
    // An unknown window is still recorded, with owner 0.
    record(EventKind::captureRequested, w != nullptr ? w->owner : 0, window,
           std::string(screenshot ? "screenshot " : "stream ") + std::to_string(width) + "x" +
               std::to_string(height));
    // An unknown window gets no delay, so its handler runs promptly and capture answers
    // noCaptureSource.
    if (w == nullptr) {
        return 0;
    }
    return w->capture.hung ? kNever : w->capture.delay;
}

Desktop::CaptureAnswer Desktop::capture(std::uint32_t window, std::int64_t width,
                                        std::int64_t height) const {
    std::lock_guard lock(mutex_);
    // Permission is checked before the window, so a declined scene answers userDeclined even for
    // unknown windows.
    if (!scene_.screenCapture.permitted) {
        return {nullptr, CaptureError{CaptureErrorCode::userDeclined}};
    }
    const WindowSpec* w = findWindow(window);
    if (w == nullptr || !w->capture.shareable) {
        return {nullptr, CaptureError{CaptureErrorCode::noCaptureSource}};
    }
    if (w->capture.error) {
        return {nullptr, CaptureError{*w->capture.error}};
    }
    // A size below 2 (or beyond any image) draws nothing, which the capture answers without
    // an error.
    std::int64_t imageWidth = 0;
    std::int64_t imageHeight = 0;
    // The scene's deltas change the requested size; for example, width 100 with delta 4 asks for a
    // 104-wide image. An overflowing sum answers with no image and no error.
    if (__builtin_add_overflow(width, w->capture.imageWidthDelta, &imageWidth) ||
        __builtin_add_overflow(height, w->capture.imageHeightDelta, &imageHeight)) {
        return {};
    }
    return {patternImage(w->number, w->title, imageWidth, imageHeight), std::nullopt};
}

// ---- The facility

namespace {

// What a call answers while there is no desktop: capturing is not permitted.
constexpr CaptureError declined{CaptureErrorCode::userDeclined};

} // namespace

// The lambda holds the shared desktop, so this facility keeps it alive and the source returns it
// on every call.
SimScreenCapture::SimScreenCapture(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
    : SimScreenCapture([desktop = std::move(desktop)] { return desktop; }, scheduler) {}

bool SimScreenCapture::preflightAccess() {
    const auto desktop = source_();
    return desktop && desktop->capturePermitted();
}

bool SimScreenCapture::requestAccess() {
    const auto desktop = source_();
    return desktop && desktop->requestCaptureAccess();
}

std::optional<PropertyValue> SimScreenCapture::currentSessionDictionary() {
    const auto desktop = source_();
    return desktop ? desktop->sessionDictionary() : std::nullopt;
}

void SimScreenCapture::shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                        ContentHandler handler) {
    const auto desktop = source_();
    // Without a desktop the delay is 0, and the queued job then answers declined.
    const double delay = desktop ? desktop->requestShareableContent(onScreenWindowsOnly) : 0;
    // The job captures the source rather than the desktop, so the desktop is looked up again when
    // the job runs. A desktop that has since disappeared yields declined.
    later(delay, [source = source_, excludeDesktopWindows, onScreenWindowsOnly,
                  handler = std::move(handler)] {
        const auto desktop = source();
        if (!desktop) {
            handler(std::nullopt, declined);
            return;
        }
        auto answer = desktop->shareableContent(excludeDesktopWindows, onScreenWindowsOnly);
        handler(std::move(answer.content), answer.error);
    });
}

ContentFilter SimScreenCapture::windowFilter(const ShareableWindow& window) {
    if (const auto desktop = source_()) {
        return desktop->windowFilter(window);
    }
    // Without a desktop the filter covers the whole frame, with no deltas applied.
    return ContentFilter{window, Rect(0, 0, window.frame.size.width, window.frame.size.height)};
}

void SimScreenCapture::captureImage(const ContentFilter& filter,
                                    const StreamConfiguration& configuration,
                                    ImageHandler handler) {
    capture(filter.window.windowID, configuration.width, configuration.height, false,
            std::move(handler));
}

void SimScreenCapture::captureScreenshot(const ContentFilter& filter,
                                         const ScreenshotConfiguration& configuration,
                                         ImageHandler handler) {
    capture(filter.window.windowID, configuration.width, configuration.height, true,
            std::move(handler));
}

std::int64_t SimScreenCapture::operatingSystemMajorVersion() {
    const auto desktop = source_();
    // Without a desktop the answer is the default-constructed spec's version.
    return desktop ? desktop->systemVersion() : ScreenCaptureSpec{}.systemVersion;
}

void SimScreenCapture::capture(std::uint32_t window, std::int64_t width, std::int64_t height,
                               bool screenshot, ImageHandler handler) {
    const auto desktop = source_();
    const double delay = desktop ? desktop->requestCapture(window, width, height, screenshot) : 0;
    // The screenshot flag only shapes the recorded request; the desktop's capture answers
    // screenshots and stream images alike.
    later(delay, [source = source_, window, width, height, handler = std::move(handler)] {
        const auto desktop = source();
        if (!desktop) {
            handler(nullptr, declined);
            return;
        }
        auto answer = desktop->capture(window, width, height);
        handler(std::move(answer.image), answer.error);
    });
}

void SimScreenCapture::later(double delay, Job job) {
    std::lock_guard lock(queueMutex_);
    // The serial queue is created on the first deferred call, under queueMutex_, so concurrent
    // first calls share one queue.
    if (!queue_) {
        queue_ = scheduler_.makeSerialQueue(std::string(queueLabel));
    }
    // +infinity never comes: the job is dropped unrun.
    queue_->postAfter(delay, std::move(job));
}

} // namespace platform::sim
