#pragma once

// The simulated screen capture, answered from the Desktop model (Desktop.h, "Screen capture"):
// the permission, the session, the shareable content and window captures drawn from the pixel
// pattern, with the delays, hangs and errors the scene sets.

#include "platform/Runtime.h"
#include "platform/ScreenCapture.h"
#include "platform/sim/Desktop.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace platform::sim {

// Handlers run on a queue of the facility's own made from `scheduler`, each after the delay
// that the scene sets for its call; a hung call never runs its handler.
class SimScreenCapture final : public ScreenCapture {
public:
    // Answers from `desktop`.
    SimScreenCapture(std::shared_ptr<Desktop> desktop, Scheduler& scheduler);
    // Answers from the desktop that `source` gives, asked afresh at every call and again when a
    // call completes. While it gives none, capturing is not permitted: no access, no session,
    // and content queries and captures fail with `userDeclined`.
    using DesktopSource = std::function<std::shared_ptr<Desktop>()>;
    SimScreenCapture(DesktopSource source, Scheduler& scheduler)
        : source_(std::move(source)), scheduler_(scheduler) {}

    bool preflightAccess() override;
    bool requestAccess() override;
    std::optional<PropertyValue> currentSessionDictionary() override;
    void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          ContentHandler handler) override;
    ContentFilter windowFilter(const ShareableWindow& window) override;
    void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                      ImageHandler handler) override;
    void captureScreenshot(const ContentFilter& filter,
                           const ScreenshotConfiguration& configuration,
                           ImageHandler handler) override;
    std::int64_t operatingSystemMajorVersion() override;

    static constexpr std::string_view queueLabel = "Simulated screen capture";

private:
    void capture(std::uint32_t window, std::int64_t width, std::int64_t height, bool screenshot,
                 ImageHandler handler);
    void later(double delay, Job job);

    DesktopSource source_;
    Scheduler& scheduler_;
    std::mutex queueMutex_;
    // Made on the first call that completes later.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace platform::sim
