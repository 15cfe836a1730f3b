#pragma once

// An image object, as the system's image types are: an icon known by its name and size, or a
// bitmap of pixels. The application compares images by identity (the same object), never by
// content, so an image is always held as std::shared_ptr<const Image>.

#include "core/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

struct Image {
    // A bitmap: `width` × `height` pixels of 4 bytes (red, green, blue, alpha, colour
    // premultiplied by alpha), rows from the top, each starting `bytesPerRow` bytes after the
    // one above. The bytes are read-only and kept alive by the shared owner of `bytes`, so an
    // image can wrap bytes it did not copy.
    struct Pixels {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t bytesPerRow = 0;
        std::shared_ptr<const std::uint8_t> bytes;

        // The `width` × 4 bytes of row `y` (0 at the top); `y` must be below `height`.
        std::span<const std::uint8_t> row(std::int64_t y) const {
            return {bytes.get() + y * bytesPerRow, static_cast<std::size_t>(width) * 4};
        }
    };

    std::string name;
    SwitcherCore::Size size;
    std::optional<Pixels> pixels{};

    // A bitmap over `byteCount` bytes at `bytes`, held rather than copied, sized in points as
    // in pixels. Nothing when a dimension is not positive, a row is shorter than `width` × 4
    // bytes, or the bytes hold fewer than `height` rows; the products are checked, so no size
    // can overflow.
    static std::shared_ptr<const Image> bitmap(std::int64_t width, std::int64_t height,
                                               std::int64_t bytesPerRow,
                                               std::shared_ptr<const std::uint8_t> bytes,
                                               std::size_t byteCount);
};

} // namespace platform
