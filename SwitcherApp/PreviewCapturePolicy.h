#pragma once

// The preview worker's decisions about a capture: whether capturing may run at all (the
// session on the console, the screen unlocked, the capture permission granted), whether a
// command's target still matches the window list (checked before the capture starts and again
// when it completes), whether two sizes match within one point or pixel, and which final reply
// a finished capture gets, with its pixels in the pipe's format.
//
// Its two reads of the system are callbacks given at creation, so the checks run on any
// description of the system. The application shell also uses `consoleSessionActive` to switch
// previews off while the session is not on the console or the screen is locked.

#include "SwitcherApp/PreviewWire.h"
#include "core/Geometry.h"
#include "platform/Image.h"
#include "platform/PropertyValue.h"
#include "platform/ScreenCapture.h"
#include "platform/WindowServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace SwitcherApp {

class PreviewCapturePolicy {
public:
    // Whether capturing is allowed now.
    using Permitted = std::function<bool()>;
    // The window list's description of one window: an array of dictionaries, or nothing.
    using Metadata = std::function<std::optional<platform::PropertyArray>(std::uint32_t window)>;

    PreviewCapturePolicy(Permitted permitted, Metadata metadata)
        : permitted(std::move(permitted)), metadata(std::move(metadata)) {}

    // The policy of the worker: permitted while `consoleSessionActive` holds for the current
    // session and the capture permission is granted (tested, never requested); the metadata is
    // the window list with the window itself (option 8), when it is an array of dictionaries.
    // Both facilities must outlive the policy.
    static PreviewCapturePolicy system(platform::ScreenCapture& capture,
                                       platform::WindowServer& server);

    // True when the session dictionary says the session is on the console and the screen is
    // not locked. No dictionary, an empty one, or a console value that is not a true number:
    // false. A lock value that is missing or not a number counts as unlocked.
    static bool consoleSessionActive(const std::optional<platform::PropertyValue>& session);

    // The width and height (points) of the target's window-list bounds, or nothing when the
    // target is invalid: capturing not permitted; no window, a pid of 0 or below, or a size
    // outside 2...672 by 2...378; not exactly one window-list entry; an entry whose number or
    // owner differs from the command's, that is not shared, or whose bounds are not finite and
    // larger than 1 point each way. Window-list values count only as numbers, read exactly.
    std::optional<SwitcherCore::Size> validateTarget(const PreviewCommand& command) const;

    // All four sizes finite and above 1, the widths and the heights each within 1 of the other.
    static bool sizeMatches(double widthA, double heightA, double widthB, double heightB);

    // The final reply of a finished capture: the capture error's code; else the pixels when the
    // target is still valid and the image, 2...672 by 2...378 pixels, is within one pixel of
    // the command's size fitted to the bounds found now; -20002 when only its size is off;
    // -20003 in every other case.
    PreviewReply reply(const std::shared_ptr<const platform::Image>& image,
                       const std::optional<platform::CaptureError>& error,
                       const PreviewCommand& command) const;

    // The final reply that carries the image's pixels, rows packed without padding; -20003 when
    // the image has no pixels to draw.
    static PreviewReply pixels(const platform::Image& image, const PreviewCommand& command);

    Permitted permitted;
    Metadata metadata;
};

} // namespace SwitcherApp
