// A watch on a file tells the main loop of writes to the file and of the file coming, going or
// being replaced, and of nothing else: not of reads (which open the file for writing too), nor
// of other files in its folder.
#include "platform/ManualScheduler.h"
#include "platform/posix/FileChangeWatch.h"
#include "platform/posix/SymbolicHotKeyFile.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using platform::posix::FileChangeWatch;

class FileChangeWatchTest : public testsupport::TempFolderTest {
protected:
    platform::ManualScheduler scheduler;
    int changes = 0;

    FileChangeWatch watch(const std::filesystem::path& file) {
        return FileChangeWatch(scheduler.mainLoop(), file, [this] { ++changes; });
    }
    // How many times the watch told of a change while `act` ran and the loop caught up.
    int told(const std::function<void()>& act) {
        scheduler.runUntilIdle();
        changes = 0;
        act();
        scheduler.runUntilIdle();
        return changes;
    }
};

TEST_F(FileChangeWatchTest, TellsOfWritesAndOfTheFileComingAndGoingButNotOfReads) {
    const auto file = path("symbolic-hotkeys");
    const std::string name = file.string();
    auto watched = watch(file);
    ASSERT_TRUE(watched);
    using platform::posix::readSymbolicHotKeys;
    using platform::posix::writeSymbolicHotKey;
    const struct {
        const char* what;
        std::function<void()> act;
        int told;
    } cases[] = {
        {"created by a read", [&] { readSymbolicHotKeys(name.c_str()); }, 1},
        {"read", [&] { readSymbolicHotKeys(name.c_str()); }, 0},
        {"written twice before the loop looks",
         [&] {
             writeSymbolicHotKey(name.c_str(), 1, false);
             writeSymbolicHotKey(name.c_str(), 2, false);
         },
         1},
        {"another file written", [&] { testsupport::writeFile(path("desktop.json"), "{}"); }, 0},
        {"replaced",
         [&] {
             testsupport::writeFile(path("next"), "1.1.");
             std::filesystem::rename(path("next"), file);
         },
         1},
        {"removed", [&] { std::filesystem::remove(file); }, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(told(c.act), c.told) << c.what;
    }
    watched.cancel();
    EXPECT_EQ(told([&] { writeSymbolicHotKey(name.c_str(), 1, false); }), 0) << "cancelled";
}

TEST_F(FileChangeWatchTest, AFolderThatCannotBeWatchedGivesAnEmptyWatch) {
    EXPECT_FALSE(watch(path("missing") / "symbolic-hotkeys"));
    EXPECT_FALSE(watch(path("")));
}

} // namespace
