/*
 * Produces a repeatable test picture for a simulated window capture. patternKey folds the window
 * number's decimal text and then the title into one 32-bit key. patternPixel turns that key and a
 * position into one RGBA pixel. patternImage checks the size, fills a packed buffer row by row,
 * and hands the buffer to an Image that shares ownership of it.
 */
#include "platform/sim/PixelPattern.h"

#include <string>
#include <vector>

namespace platform::sim {

std::uint32_t patternKey(std::uint32_t window, std::string_view title) {
    // These are the FNV-1a offset basis and prime. The hash is XOR then multiply for each byte,
    // with unsigned wrap-around. For example, window 12 with title "A" mixes the bytes '1', '2',
    // 'A' in that order.
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](std::string_view bytes) {
        for (const char c : bytes) {
            hash ^= static_cast<std::uint8_t>(c);
            hash *= 16777619u;
        }
    };
    mix(std::to_string(window));
    mix(title);
    return hash;
}

std::array<std::uint8_t, 4> patternPixel(std::uint32_t key, std::int64_t x, std::int64_t y,
                                         std::int64_t width, std::int64_t height) {
    // Dividing by width − 1 makes the first column 0 and the last 255. For width 3, x = 1 gives
    // 255·1/2 = 127. A width of 1 would divide by zero, so callers must keep both sizes at least
    // 2.
    return {static_cast<std::uint8_t>(key & 0xFF), static_cast<std::uint8_t>(255 * x / (width - 1)),
            static_cast<std::uint8_t>(255 * y / (height - 1)), 255};
}

std::shared_ptr<const Image> patternImage(std::uint32_t window, std::string_view title,
                                          std::int64_t width, std::int64_t height) {
    // Far beyond any capture: at most 64 MiB.
    constexpr std::int64_t largest = 4096;
    // Sizes below 2 would divide by zero in patternPixel. The upper bound caps the buffer at
    // 4096·4096·4 bytes.
    if (width < 2 || height < 2 || width > largest || height > largest) {
        return nullptr;
    }
    const std::uint32_t key = patternKey(window, title);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    // Reserving the exact byte count up front means the inserts never reallocate.
    bytes->reserve(static_cast<std::size_t>(width * height * 4));
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const auto pixel = patternPixel(key, x, y, width, height);
            bytes->insert(bytes->end(), pixel.begin(), pixel.end());
        }
    }
    // Read the pointer and size only after filling, when the buffer is final. The aliasing
    // shared_ptr keeps the vector alive for as long as the Image holds its bytes. Rows are packed,
    // so the stride is width·4.
    const std::uint8_t* data = bytes->data();
    const std::size_t size = bytes->size();
    return Image::bitmap(width, height, width * 4,
                         std::shared_ptr<const std::uint8_t>(std::move(bytes), data), size);
}

} // namespace platform::sim
