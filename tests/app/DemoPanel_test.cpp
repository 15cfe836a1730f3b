// The demo scene's switcher panel, drawn into the build folder as "demo-panel.txt" and
// "demo-panel.png": the catalog of the demo desktop, a session held on its second card, and one
// preview, of the second card's window.

#include "SwitcherApp/WindowService.h"
#include "platform/sim/PanelRenderer.h"
#include "platform/sim/PixelPattern.h"
#include "platform/sim/SceneFile.h"
#include "support/PresenterFixture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace presentertest {
namespace {

// Only TempFolderTest's own setup and teardown run around this test.
class DemoPanel : public testsupport::TempFolderTest {};

TEST_F(DemoPanel, TheDemoScenesPanelIsWrittenAsTextAndPicture) {
    std::string error;
    // The scene comes from the source tree's examples folder; if reading fails, its message lands
    // in error and is printed by the assertion.
    const auto scene = platform::sim::readSceneFile(
        std::string(TOVALINE_SOURCE_DIR) + "/examples/demo-scene.json", &error);
    ASSERT_TRUE(scene) << error;
    // Time moves only when the test calls advance, so the catalog's start work and the presenter's
    // hold run at the points chosen below.
    platform::ManualScheduler scheduler;
    const auto desktop = platform::sim::Desktop::make(*scene, &error);
    ASSERT_TRUE(desktop) << error;
    platform::sim::SimHost sim(scheduler, desktop);
    const platform::Host& host = sim.host();

    // The catalog of the demo desktop, prepared for its screen.
    auto service = SwitcherApp::WindowService::make(
        host,
        SwitcherApp::UpdateWindowOrderStore(
            "local.test", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; }));
    // Stays null until advance runs the service's start work and onSnapshot delivers a snapshot.
    std::shared_ptr<const WindowSnapshot> published;
    service->onSnapshot = [&](std::shared_ptr<const WindowSnapshot> snapshot) {
        published = std::move(snapshot);
    };
    service->start();
    scheduler.advance(2);
    ASSERT_TRUE(published);
    // The published snapshot has no displays; preparingDisplays returns a new snapshot with each
    // screen's frame, card grid and capture size, which the input frame below needs.
    const SwitcherApp::DisplayPreparer preparer(host);
    const auto snapshot = preparer.preparingDisplays(*published);
    // At least two cards are needed, because the session selects index 1 and the only preview
    // belongs to that card.
    ASSERT_GE(snapshot->windows().size(), 2u);

    auto driver = std::make_shared<FakeDriver>(scheduler.clock());
    driver->enable();
    auto previews = std::make_shared<FakePreviews>();
    const auto& display = snapshot->displays().front();
    const WindowRecord& second = snapshot->windows()[1];
    // The preview a capture of the window gives: the simulated pattern at the display's
    // capture size.
    ASSERT_TRUE(second.serverID);
    // Only the second card gets an image, so exactly one preview line is expected in the text
    // output.
    previews->images[second.id] = platform::sim::patternImage(*second.serverID, second.title,
                                                              display.captureResolution.width(),
                                                              display.captureResolution.height());
    ASSERT_TRUE(previews->images[second.id]);
    auto presenter = SwitcherApp::SwitcherPresenter::make(host, driver, previews);
    presenter->cardPool().preparedCount = static_cast<std::int64_t>(snapshot->windows().size());

    // Index 1 is the second card, which the header reports as "selected 2".
    InputFrame frame;
    frame.session = 1;
    frame.snapshot = snapshot;
    frame.index = 1;
    frame.active = true;
    frame.beganAt = scheduler.clock().uptimeSeconds();
    frame.display = display;
    presenter->post(driver->change(frame));
    // Advancing by the full hold duration is what lets the panel become visible before it is
    // rendered.
    scheduler.advance(SwitcherApp::SwitcherPresenter::holdDuration);
    ASSERT_TRUE(presenter->panel()->isVisible());

    // Both files go into the parent folder of TOVALINE_BIN_DIR.
    const std::filesystem::path folder = std::filesystem::path(TOVALINE_BIN_DIR).parent_path();
    const std::string text =
        platform::sim::renderPanelText(*presenter->panel(), host.screens.screens());
    std::ofstream(folder / "demo-panel.txt") << text;
    presenter->panel()->contentView()->displayIfNeeded();
    // Drawn at scale 2, so the picture is twice the panel frame's width, as checked below.
    const auto picture = platform::sim::drawPanel(*presenter->panel(), 2);
    ASSERT_TRUE(platform::sim::writePNG(picture, folder / "demo-panel.png", error)) << error;

    // With five windows, for example, the expected header is "panel: display 1, 5 cards, selected
    // 2" followed by a newline.
    const std::string header =
        "panel: display 1, " + std::to_string(snapshot->windows().size()) + " cards, selected 2\n";
    EXPECT_EQ(text.substr(0, header.size()), header) << text;
    const std::string shown = "preview " + std::to_string(display.captureResolution.width()) + "x" +
                              std::to_string(display.captureResolution.height());
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    // Searching again from just past the first match finds no second "preview", so no other card
    // shows one.
    EXPECT_EQ(text.find("preview", text.find(shown) + 1), std::string::npos) << "one preview";
    EXPECT_EQ(picture.width, static_cast<std::int64_t>(presenter->panel()->frame().width() * 2));
    service->shutdown();
}

} // namespace
} // namespace presentertest
