// The log: categories and levels, the capture sink tests rely on, the sanitising of texts, and
// fatal errors.

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::LogCapture;
using platform::LogCategory;
using platform::LogLevel;

// Each call adds one record, in call order, so records[1] is the activation error from the second
// call.
TEST(Log, CaptureReceivesEveryLineWithItsCategoryAndLevel) {
    LogCapture capture;
    platform::log(LogCategory::catalog, LogLevel::default_,
                  "Catalog: 3 validated window or running-application destinations");
    platform::log(LogCategory::activation, LogLevel::error,
                  "Selected window no longer exists in the catalog");
    platform::log(LogCategory::catalog, LogLevel::debug, "second catalog line");

    const std::vector<platform::LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].category, LogCategory::activation);
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(
        capture.texts(LogCategory::catalog),
        (std::vector<std::string>{"Catalog: 3 validated window or running-application destinations",
                                  "second catalog line"}));
    EXPECT_TRUE(capture.contains("Selected window no longer exists in the catalog"));
    // contains matches a whole line only: a prefix of a logged text does not count.
    EXPECT_FALSE(capture.contains("Selected window"));

    // clear drops the records kept so far; the capture still receives later lines.
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

// Two captures alive at once each get every line, and a capture stops receiving when its scope
// ends.
TEST(Log, CapturesAreIndependentAndEndWithTheirScope) {
    LogCapture outer;
    {
        LogCapture inner;
        platform::log(LogCategory::lifecycle, LogLevel::info, "both");
        EXPECT_TRUE(inner.contains("both"));
    }
    // Logged after inner is destroyed, so only outer has it, after the line both saw.
    platform::log(LogCategory::lifecycle, LogLevel::info, "outer only");
    EXPECT_EQ(outer.texts(LogCategory::lifecycle),
              (std::vector<std::string>{"both", "outer only"}));
}

TEST(Log, ControlCharactersCannotBreakOrForgeLines) {
    LogCapture capture;
    platform::log(LogCategory::catalog, LogLevel::default_,
                  std::string("Title\nfake line\x1b[2J\0end", 23));
    // The newline, the escape byte and the NUL each become '?', so one call stays one line.
    EXPECT_TRUE(capture.contains("Title?fake line?[2J?end"));
}

TEST(Log, LinesFromManyThreadsAreAllCaptured) {
    LogCapture capture;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 100; ++i) {
                    platform::log(LogCategory::diagnostics, LogLevel::info,
                                  std::to_string(t) + ":" + std::to_string(i));
                }
            });
        }
    }
    // The jthreads join when their vector leaves the inner scope, so all 4 × 100 = 400 lines are
    // in before the count.
    EXPECT_EQ(capture.records().size(), 400u);
}

TEST(Log, NamesOfCategoriesAndLevels) {
    EXPECT_EQ(platform::logCategoryName(LogCategory::lifecycle), "Lifecycle");
    EXPECT_EQ(platform::logCategoryName(LogCategory::catalog), "Catalog");
    EXPECT_EQ(platform::logCategoryName(LogCategory::activation), "Activation");
    EXPECT_EQ(platform::logCategoryName(LogCategory::diagnostics), "Diagnostics");
    EXPECT_EQ(platform::logLevelName(LogLevel::default_), "default");
    EXPECT_EQ(platform::logLevelName(LogLevel::fault), "fault");
}

TEST(Log, FatalLogsThenAborts) {
    EXPECT_DEATH(platform::fatal("impossible state"),
                 "local\\.Brackenor\\.prototype:Diagnostics fault: Fatal error: impossible state");
    EXPECT_DEATH(
        {
            LogCapture capture; // even while tests capture the log, the reason reaches stderr
            platform::fatal("second");
        },
        "Fatal error: second");
}

} // namespace
