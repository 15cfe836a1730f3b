// The switcher panel as the running program draws it: the picture that `capture panel` takes.
#include "tests/e2e/ProgramFixture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace e2e;

using Pixel = std::array<int, 4>;

// The pixel at (x, y) of a PNG file, as straight RGBA; none when the file cannot be read or
// is smaller.
std::optional<Pixel> pixelAt(const std::filesystem::path& file, std::uint32_t x, std::uint32_t y) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (x >= image.width || y >= image.height ||
        !png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return Pixel{p[0], p[1], p[2], p[3]};
}

TEST_F(ProgramTest, ThePanelShowsAnOpaqueWindowBackgroundWhenTransparencyIsReduced) {
    for (const bool reduce : {true, false}) {
        SCOPED_TRACE(reduce ? "reduce transparency on" : "reduce transparency off");
        const auto scene = folder() / "scene.json";
        std::ofstream(scene) << R"({"schema": 1, "displays": [{}], "reduceTransparency": )"
                             << (reduce ? "true" : "false")
                             << R"(, "applications": [{"pid": 501, "name": "Atlas"},)"
                                R"( {"pid": 502, "name": "Harbor"}],)"
                                R"( "windows": [{"owner": 501, "title": "Start Page"},)"
                                R"( {"owner": 502, "title": "Inbox"}]})";
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        const auto picture = folder() / "panel.png";
        std::filesystem::remove(picture);
        ::setenv("TOVALINE_SIM_SCRIPT",
                 script("await ready 10\nhold cmd\npress tab\nawait panel\n+0.3 capture panel " +
                        picture.string() + "\nrelease cmd\nawait front\n")
                     .c_str(),
                 1);
        const ProgramRun run = runTovaline({});
        ASSERT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;

        // A point of the panel's top margin, above the cards, in a picture drawn at twice the
        // panel's size.
        const std::optional<Pixel> pixel = pixelAt(picture, 60, 12);
        ASSERT_TRUE(pixel) << run.output;
        if (reduce) {
            // The window background (0.93 grey) at full opacity.
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR((*pixel)[i], 237, 1) << i;
            }
            EXPECT_EQ((*pixel)[3], 255);
        } else {
            // The translucent material of the blur, and nothing under it.
            EXPECT_GT((*pixel)[3], 0);
            EXPECT_LT((*pixel)[3], 255);
        }
    }
}

} // namespace
