/*
 * Checks patternKey's hashes of a number and a title, the small RGBA image patternImage builds
 * from that key, and the sizes it refuses.
 */
#include "platform/sim/PixelPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using namespace platform::sim;

TEST(PixelPattern, KeysHashTheNumberAndTitleAndPixelsRampAcrossTheImage) {
    // FNV-1a of "100Inbox", "7" and "4242Café" (UTF-8).
    EXPECT_EQ(patternKey(100, "Inbox"), 0x22f82d74u);
    EXPECT_EQ(patternKey(7, ""), 0x320ca3f6u);
    EXPECT_EQ(patternKey(4242, "Caf\xC3\xA9"), 0x139dd1c9u);

    const auto image = patternImage(100, "Inbox", 3, 2);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->pixels);
    // Three pixels of 4 bytes each make a 12-byte row.
    EXPECT_EQ(image->pixels->bytesPerRow, 12);
    using Pixel = std::array<std::uint8_t, 4>;
    const auto pixel = [&](std::int64_t x, std::int64_t y) {
        const auto row = image->pixels->row(y);
        return Pixel{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
    };
    // Red holds the key's low byte, 0x74 of 0x22f82d74; green rises with x from 0 through 127 to
    // 255 over three columns.
    EXPECT_EQ(pixel(0, 0), (Pixel{0x74, 0, 0, 255}));
    EXPECT_EQ(pixel(1, 0), (Pixel{0x74, 127, 0, 255}));
    EXPECT_EQ(pixel(2, 1), (Pixel{0x74, 255, 255, 255}));
    // patternPixel computes a single pixel directly, matching the one stored in the image.
    EXPECT_EQ(pixel(2, 1), patternPixel(patternKey(100, "Inbox"), 2, 1, 3, 2));

    // A width or height of 1 is refused, as is a height of 4097.
    EXPECT_FALSE(patternImage(100, "Inbox", 1, 2));
    EXPECT_FALSE(patternImage(100, "Inbox", 2, 1));
    EXPECT_FALSE(patternImage(100, "Inbox", 2, 4097));
}
