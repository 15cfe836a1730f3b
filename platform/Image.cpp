/*
 * Checks a bitmap's dimensions against its buffer, then builds an Image that holds the caller's
 * pixel bytes without copying them.
 */
#include "platform/Image.h"

namespace platform {

std::shared_ptr<const Image> Image::bitmap(std::int64_t width, std::int64_t height,
                                           std::int64_t bytesPerRow,
                                           std::shared_ptr<const std::uint8_t> bytes,
                                           std::size_t byteCount) {
    std::int64_t rowBytes = 0;
    std::int64_t total = 0;
    // Example: a width of 10 gives rowBytes 40. With bytesPerRow 48 and height 5 the rows need 240
    // bytes, so a byteCount of 200 is refused.
    if (width <= 0 || height <= 0 || bytes == nullptr ||
        __builtin_mul_overflow(width, std::int64_t{4}, &rowBytes) || bytesPerRow < rowBytes ||
        __builtin_mul_overflow(bytesPerRow, height, &total) ||
        static_cast<std::uint64_t>(total) > byteCount) {
        return nullptr;
    }
    auto image = std::make_shared<Image>();
    image->size = SwitcherCore::Size{static_cast<double>(width), static_cast<double>(height)};
    image->pixels = Pixels{width, height, bytesPerRow, std::move(bytes)};
    return image;
}

} // namespace platform
