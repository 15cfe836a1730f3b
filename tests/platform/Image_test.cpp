/*
 * Checks that Image::bitmap wraps a shared byte buffer in place, reading rows of width × 4 bytes
 * out of longer padded rows. It also checks that it refuses sizes the bytes cannot hold, including
 * sizes whose products overflow.
 */
#include "platform/Image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using platform::Image;

TEST(Image, BitmapsWrapTheirBytesAndRefuseSizesTheBytesCannotHold) {
    const auto owner = std::make_shared<const std::vector<std::uint8_t>>(64, 0x11);
    // Aliasing pointer: it shares the vector's ownership but points at the vector's first byte.
    const std::shared_ptr<const std::uint8_t> bytes(owner, owner->data());
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();

    // Rows of 12 bytes with 4 bytes of padding, 4 rows: 64 bytes.
    const auto image = Image::bitmap(3, 4, 16, bytes, 64);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels->bytes.get(), owner->data());
    // Row 3 starts 3 × 16 = 48 bytes in and spans 3 pixels × 4 = 12 bytes, leaving the padding
    // out.
    EXPECT_EQ(image->pixels->row(3).data(), owner->data() + 48);
    EXPECT_EQ(image->pixels->row(3).size(), 12u);
    EXPECT_EQ(image->size, (SwitcherCore::Size{3, 4}));
    EXPECT_TRUE(image->name.empty());

    struct Refused {
        const char* name;
        std::int64_t width, height, bytesPerRow;
        std::size_t byteCount;
    };
    // Five pixels need 20 bytes, more than a 16-byte row holds. Four rows of 16 need 64 bytes, not
    // 63.
    const Refused table[] = {
        {"no width", 0, 4, 16, 64},
        {"negative height", 3, -1, 16, 64},
        {"rows shorter than the pixels", 5, 2, 16, 64},
        {"one byte short", 4, 4, 16, 63},
        {"width × 4 overflows", huge / 2, 1, huge, 64},
        {"rows × height overflows", 1, huge / 8, 16, 64},
    };
    for (const Refused& refused : table) {
        EXPECT_FALSE(Image::bitmap(refused.width, refused.height, refused.bytesPerRow, bytes,
                                   refused.byteCount))
            << refused.name;
    }
    // A null buffer is refused even when the byte count would be enough.
    EXPECT_FALSE(Image::bitmap(1, 1, 4, nullptr, 64));
}
