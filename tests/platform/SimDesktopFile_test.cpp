// The desktop file: the application's desktop written after every change, and the reader and the
// facilities that a second process answers from.

#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/SceneBuilder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace platform;
using namespace platform::sim;

class SimDesktopFileTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        app = builder.application("App");
        window = builder.window(app, "Window", [](WindowSpec& w) { w.frame = {0, 0, 800, 600}; });
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
    }
    std::filesystem::path file() const { return folder() / "sim" / desktopFileName; }
    // The title of `window` in the reader's latest desktop; "(none)" without one.
    std::string titleSeen(DesktopFileReader& reader) const {
        const auto seen = reader.desktop();
        if (!seen) {
            return "(none)";
        }
        for (const WindowSpec& w : seen->scene().windows) {
            if (w.number == window) {
                return w.title;
            }
        }
        return "(no window)";
    }

    SceneBuilder builder;
    std::int32_t app = 0;
    std::uint32_t window = 0;
    std::shared_ptr<Desktop> desktop;
};

TEST_F(SimDesktopFileTest, TheReaderSeesEveryChangeOnceItReturns) {
    DesktopFileReader reader;
    EXPECT_EQ(reader.desktop(), nullptr) << "no file yet";
    const DesktopFileWriter writer(desktop);
    ASSERT_TRUE(writer.writing());
    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(reader.desktop()->scene(), desktop->scene());

    // Changes in quick succession, two between reads, the versions read all of one size: each
    // read takes the newest.
    for (int i = 0; i < 50; ++i) {
        const std::string title = "Title " + std::to_string(i % 10);
        ASSERT_TRUE(desktop->editWindow(window, [&](WindowSpec& w) { w.title = "Between"; }));
        ASSERT_TRUE(desktop->editWindow(window, [&](WindowSpec& w) { w.title = title; }));
        ASSERT_EQ(titleSeen(reader), title) << i;
    }
    // An unchanged file is not read again.
    EXPECT_EQ(reader.desktop(), reader.desktop());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder() / "sim"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SimDesktopFileTest, AMissingOrInvalidFileGivesNoDesktop) {
    DesktopFileReader reader;
    LogCapture log;
    for (const char* text : {"not json", "{\"schema\": 2}", "[]"}) {
        testsupport::writeFile(file(), text);
        EXPECT_EQ(reader.desktop(), nullptr) << text;
    }
    EXPECT_EQ(log.texts(LogCategory::diagnostics).size(), 3u);
    {
        const DesktopFileWriter writer(desktop);
        EXPECT_TRUE(reader.desktop());
    }
    // The file outlives its writer; once removed, there is no desktop.
    EXPECT_TRUE(reader.desktop());
    std::filesystem::remove(file());
    EXPECT_EQ(reader.desktop(), nullptr);
}

TEST_F(SimDesktopFileTest, WithoutAPrivateSimulationFolderNothingIsWrittenOrRead) {
    std::filesystem::permissions(folder() / "sim", std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    LogCapture log;
    const DesktopFileWriter writer(desktop);
    DesktopFileReader reader;
    EXPECT_FALSE(writer.writing());
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) { w.title = "Changed"; }));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(reader.desktop(), nullptr);
    EXPECT_FALSE(reader.appendCaptureLine("window 1 stream 2x2"));
    // One line each, not one per change.
    EXPECT_EQ(log.texts(LogCategory::diagnostics).size(), 2u);
}

TEST_F(SimDesktopFileTest, FacilitiesAnswerFromTheLatestFileAndLogEachCapture) {
    ManualScheduler scheduler;
    auto reader = std::make_shared<DesktopFileReader>();
    DesktopFileScreenCapture capture(reader, scheduler);
    DesktopFileWindowServer server(reader);

    // Without a file: not permitted, no session, no list, and calls fail as declined.
    EXPECT_FALSE(capture.preflightAccess());
    EXPECT_FALSE(capture.currentSessionDictionary());
    EXPECT_FALSE(server.copyWindowList(WindowListOption::all, 0));
    std::optional<CaptureError> declined;
    capture.shareableContent(true, false, [&](auto, auto error) { declined = error; });
    scheduler.runUntilIdle();
    EXPECT_EQ(declined, CaptureError{CaptureErrorCode::userDeclined});

    const DesktopFileWriter writer(desktop);
    EXPECT_TRUE(capture.preflightAccess());
    ASSERT_TRUE(server.copyWindowList(WindowListOption::all, 0));
    EXPECT_EQ(server.copyWindowList(WindowListOption::all, 0)->array()->size(), 1u);
    EXPECT_FALSE(server.lookUpMainConnectionID());

    const ShareableWindow shareable{window, {0, 0, 800, 600}, true, app};
    const ContentFilter filter = capture.windowFilter(shareable);
    std::vector<std::optional<CaptureError>> errors;
    const auto record = [&](auto, std::optional<CaptureError> error) { errors.push_back(error); };
    capture.captureImage(filter, {.width = 40, .height = 30}, record);
    ASSERT_TRUE(desktop->editScreenCapture([](ScreenCaptureSpec& s) { s.systemVersion = 26; }));
    EXPECT_EQ(capture.operatingSystemMajorVersion(), 26);
    capture.captureScreenshot(filter, {.width = 20, .height = 10}, record);
    // The captures complete with the desktop as it is then, without the permission.
    ASSERT_TRUE(desktop->editScreenCapture([](ScreenCaptureSpec& s) { s.permitted = false; }));
    scheduler.runUntilIdle();
    EXPECT_EQ(errors, (std::vector<std::optional<CaptureError>>(
                          2, CaptureError{CaptureErrorCode::userDeclined})));
    EXPECT_EQ(testsupport::readFile(folder() / "sim" / captureLogName),
              "window 100 stream 40x30\nwindow 100 screenshot 20x10\n");
}

} // namespace
