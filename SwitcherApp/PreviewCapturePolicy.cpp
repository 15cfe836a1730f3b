/*
 * Decides whether a preview capture may run, whether its target window still matches the window
 * list, and which final reply a finished capture gets. `system` binds the two system reads,
 * permission and window metadata, as callbacks, and `validateTarget` uses both. `reply` checks the
 * capture error first, then validates the target again, so a window that changed, closed or
 * stopped sharing during the capture does not get pixels. `pixels` repacks the image rows into the
 * reply's layout.
 */
#include "SwitcherApp/PreviewCapturePolicy.h"

#include "SwitcherApp/WindowServerBridge.h"
#include "core/Layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace SwitcherApp {

using platform::PropertyValue;
using platform::WindowKey;

PreviewCapturePolicy PreviewCapturePolicy::system(platform::ScreenCapture& capture,
                                                  platform::WindowServer& server) {
    // The lambdas hold references, so the capture and window-server facilities must outlive the
    // returned policy.
    return PreviewCapturePolicy(
        [&capture] {
            return consoleSessionActive(capture.currentSessionDictionary()) &&
                   capture.preflightAccess();
        },
        [&server](std::uint32_t window) -> std::optional<platform::PropertyArray> {
            auto list = server.copyWindowList(platform::WindowListOption::includingWindow, window);
            // Yields nothing both when no list comes back and when the value is not an array.
            const platform::PropertyArray* entries = list ? list->array() : nullptr;
            // One non-dictionary entry rejects the whole list rather than skipping that entry.
            if (entries == nullptr ||
                !std::all_of(entries->begin(), entries->end(),
                             [](const PropertyValue& entry) { return entry.dictionary(); })) {
                return std::nullopt;
            }
            return *entries;
        });
}

bool PreviewCapturePolicy::consoleSessionActive(const std::optional<PropertyValue>& session) {
    if (!session) {
        return false;
    }
    const PropertyValue* console = session->find(platform::SessionKey::onConsole);
    // A missing console key, a false value or a value that gives no truth value all count as not
    // on the console.
    if (console == nullptr || console->truth() != true) {
        return false;
    }
    const PropertyValue* locked = session->find(platform::SessionKey::screenIsLocked);
    // Only a numeric lock value is believed; any other kind counts as unlocked.
    if (locked == nullptr || !locked->isNumber()) {
        return true;
    }
    // A number that is not a truth value (NaN) does not say the screen is unlocked.
    return locked->truth() == false;
}

std::optional<SwitcherCore::Size>
PreviewCapturePolicy::validateTarget(const PreviewCommand& command) const {
    if (!permitted()) {
        return std::nullopt;
    }
    // Cheap checks run before the window-list read.
    if (command.window == 0 || command.pid <= 0 ||
        !PreviewWire::sizeInRange(command.width, command.height)) {
        return std::nullopt;
    }
    const auto entries = metadata(command.window);
    // Exactly one entry is required, so an empty list or one that also describes other windows is
    // rejected.
    if (!entries || entries->size() != 1) {
        return std::nullopt;
    }
    const PropertyValue& entry = entries->front();
    const PropertyValue* number = entry.find(WindowKey::number);
    const PropertyValue* owner = entry.find(WindowKey::ownerPID);
    const PropertyValue* sharing = entry.find(WindowKey::sharingState);
    // A sharing state of 0 or one that is not a number means the window is not shared.
    if (number == nullptr || number->uint32() != command.window || owner == nullptr ||
        owner->int32() != command.pid || sharing == nullptr || sharing->uint32().value_or(0) == 0) {
        return std::nullopt;
    }
    const auto bounds = rectFromDictionary(entry.find(WindowKey::bounds));
    // These comparisons are written negated so that NaN sizes fail them.
    if (!bounds || !(bounds->size.width > 1) || !(bounds->size.height > 1)) {
        return std::nullopt;
    }
    return bounds->size;
}

bool PreviewCapturePolicy::sizeMatches(double widthA, double heightA, double widthB,
                                       double heightB) {
    for (const double size : {widthA, heightA, widthB, heightB}) {
        // The negated comparison also rejects NaN, which `isfinite` already excludes, and rejects
        // sizes of 1 or less.
        if (!std::isfinite(size) || !(size > 1)) {
            return false;
        }
    }
    // For example, 100.4 against 101.2 passes with a difference of 0.8, but 100 against 101.5
    // fails.
    return std::abs(widthA - widthB) <= 1 && std::abs(heightA - heightB) <= 1;
}

PreviewReply PreviewCapturePolicy::reply(const std::shared_ptr<const platform::Image>& image,
                                         const std::optional<platform::CaptureError>& error,
                                         const PreviewCommand& command) const {
    // The worker's own capture error wins, even when the target has since become invalid.
    if (error) {
        return PreviewReply::finalReply(command.serial, error->code);
    }
    // The target is checked again because the window may have changed during the capture.
    const auto bounds = validateTarget(command);
    if (bounds && image && image->pixels &&
        PreviewWire::sizeInRange(image->pixels->width, image->pixels->height)) {
        // The box clamps the command's size into its range.
        const SwitcherCore::PreviewResolution box(command.width, command.height);
        const auto fitted = box.fitting(bounds->width, bounds->height);
        if (std::abs(image->pixels->width - fitted.width()) <= 1 &&
            std::abs(image->pixels->height - fitted.height()) <= 1) {
            return pixels(*image, command);
        }
        // The target is still valid but the image size does not fit the current bounds, so the
        // window was resized.
        return PreviewReply::finalReply(command.serial, PreviewError::targetChanged);
    }
    return PreviewReply::finalReply(command.serial, PreviewError::nothingToDeliver);
}

PreviewReply PreviewCapturePolicy::pixels(const platform::Image& image,
                                          const PreviewCommand& command) {
    if (!image.pixels) {
        return PreviewReply::finalReply(command.serial, PreviewError::nothingToDeliver);
    }
    const platform::Image::Pixels& source = *image.pixels;
    // Four bytes per pixel: a width of 300 gives 1200 bytes per row.
    const auto rowBytes = static_cast<std::size_t>(source.width) * 4;
    const auto height = static_cast<std::size_t>(source.height);
    PreviewReply reply = PreviewReply::finalReply(command.serial, PreviewError::success);
    reply.width = source.width;
    reply.height = source.height;
    if (static_cast<std::size_t>(source.bytesPerRow) == rowBytes) {
        // Packed already: the reply shares the image's bytes.
        reply.pixels = SharedBytes(source.bytes, rowBytes * height);
    } else {
        // Padded rows are copied: with 300 pixels and 1216 bytes per row, each row keeps its first
        // 1200 bytes and drops the 16 padding bytes.
        std::vector<std::uint8_t> packed(rowBytes * height);
        for (std::size_t y = 0; y < height; ++y) {
            std::memcpy(packed.data() + y * rowBytes,
                        source.row(static_cast<std::int64_t>(y)).data(), rowBytes);
        }
        reply.pixels = SharedBytes::adopt(std::move(packed));
    }
    return reply;
}

} // namespace SwitcherApp
