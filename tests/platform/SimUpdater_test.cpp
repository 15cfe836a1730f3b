// The update framework's version order, and the record that a relaunched program takes over from
// the one it replaced.

#include "platform/Log.h"
#include "platform/Updater.h"
#include "platform/sim/DesktopUpdater.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::compareVersions;

TEST(UpdateVersions, CompareComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Components compare as numbers, so 10 is after 2; a leading zero counts for nothing, a
    // missing component counts as 0, a letter suffix orders after none, and 23-digit components
    // compare without overflowing.
    for (const Case c : {Case{"1.10", "1.2", 1}, Case{"1.2", "1.10", -1}, Case{"2", "10", -1},
                         Case{"1.02", "1.2", 0}, Case{"1.0", "1", 0}, Case{"1.0.1", "1", 1},
                         Case{"", "0", 0}, Case{"1.2b", "1.2a", 1}, Case{"1.2", "1.2a", -1},
                         Case{"99999999999999999999999", "99999999999999999999998", 1},
                         Case{"1.4.2", "1.4.2", 0}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Each case is also checked reversed, so swapping the arguments must flip the sign; equal
        // pairs give 0 both ways.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

struct RelaunchRecordTest : testsupport::TempFolderTest {
    // The record lies in the temporary folder's sim subfolder.
    std::filesystem::path record() const { return path("sim") / "relaunch.json"; }
    // Collects log records during each test, so tests can check what was logged.
    platform::LogCapture logs;
};

TEST_F(RelaunchRecordTest, ARecordForThisProcessIsTakenOnce) {
    // With no record file, nothing is taken.
    EXPECT_FALSE(platform::sim::takeRelaunchRecord());
    testsupport::writeFile(record(),
                           "{\"pid\": " + std::to_string(::getpid()) + ", \"scriptLine\": 12}\n");
    const auto taken = platform::sim::takeRelaunchRecord();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (platform::sim::RelaunchRecord{::getpid(), 12}));
    // Taking the record removes its file, so a second take finds nothing and logs nothing.
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_FALSE(platform::sim::takeRelaunchRecord());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(RelaunchRecordTest, AnyOtherRecordIsRemovedAndLogged) {
    const std::string pid = std::to_string(::getpid());
    // Another process's pid, a negative line, an extra key, a pid given as text, an array and
    // cut-off text must all be refused.
    const std::vector<std::string> records = {
        "{\"pid\": " + std::to_string(::getpid() + 1) + ", \"scriptLine\": 3}",
        "{\"pid\": " + pid + ", \"scriptLine\": -3}",
        "{\"pid\": " + pid + ", \"scriptLine\": 3, \"more\": 1}",
        "{\"pid\": \"" + pid + "\", \"scriptLine\": 3}",
        "[1, 2]",
        "{\"pid\": ",
    };
    for (const std::string& text : records) {
        // Cleared each time so each record is counted as exactly one diagnostic.
        logs.clear();
        testsupport::writeFile(record(), text);
        EXPECT_FALSE(platform::sim::takeRelaunchRecord()) << text;
        EXPECT_FALSE(std::filesystem::exists(record())) << text;
        EXPECT_EQ(logs.texts(platform::LogCategory::diagnostics).size(), 1u) << text;
    }
    // A link in the record's place is not followed, and goes.
    testsupport::writeFile(path("elsewhere.json"), "{\"pid\": " + pid + ", \"scriptLine\": 3}");
    std::filesystem::create_symlink(path("elsewhere.json"), record());
    EXPECT_FALSE(platform::sim::takeRelaunchRecord());
    EXPECT_FALSE(std::filesystem::is_symlink(record()));
    // Only the link is removed; the file it points to stays.
    EXPECT_TRUE(std::filesystem::exists(path("elsewhere.json")));
}

} // namespace
