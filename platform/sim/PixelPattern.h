#pragma once

// The pixels of a simulated window capture. The simulated desktop and the preview worker both
// draw them from this one function, so a capture of a window is the same wherever it is made,
// and a test can tell which window and which size it shows.
//
// Pixel (x, y) of a w × h capture (rows from the top) is (k & 0xFF, ⌊255x / (w − 1)⌋,
// ⌊255y / (h − 1)⌋, 255) in red, green, blue, alpha, where k is the 32-bit FNV-1a hash of the
// window number's decimal text followed by the title's UTF-8 bytes.

#include "platform/Image.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::sim {

// k: the hash of the window's number and title.
std::uint32_t patternKey(std::uint32_t window, std::string_view title);

// One pixel of the pattern; `x` < `width`, `y` < `height`, both sizes at least 2.
std::array<std::uint8_t, 4> patternPixel(std::uint32_t key, std::int64_t x, std::int64_t y,
                                         std::int64_t width, std::int64_t height);

// The whole capture of a window, rows packed; nothing when a size is below 2 or above 4,096.
std::shared_ptr<const Image> patternImage(std::uint32_t window, std::string_view title,
                                          std::int64_t width, std::int64_t height);

} // namespace platform::sim
