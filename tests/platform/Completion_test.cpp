// One-shot completions: they run at most once, answer their fallback when dropped, and report a
// dropped completion that was promised to run, except once its owner is shutting down or when
// its maker dismissed it.

#include "platform/Completion.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Completion;
using platform::ShutdownFlag;

TEST(CompletionTest, RunsAtMostOnceAndMovesWithoutRunning) {
    std::vector<int> answers;
    auto owned = std::make_unique<int>(40); // move-only state is fine
    Completion<int> completion = [&answers, owned = std::move(owned)](int value) {
        answers.push_back(*owned + value);
    };
    Completion<int> moved = std::move(completion);
    EXPECT_FALSE(completion);
    completion(1); // empty: nothing
    ASSERT_TRUE(moved);
    moved(2);
    moved(3);
    EXPECT_FALSE(moved);
    EXPECT_EQ(answers, std::vector<int>{42});
}

TEST(CompletionTest, AnswersItsFallbackWhenDroppedUnrun) {
    std::vector<std::string> answers;
    const auto make = [&](const char* fallback) {
        return Completion<std::optional<std::string>>::orElse(
            [&answers](std::optional<std::string> value) {
                answers.push_back(value.value_or("none"));
            },
            fallback ? std::optional<std::string>(fallback) : std::nullopt);
    };
    { auto dropped = make(nullptr); }
    {
        auto ran = make("fallback");
        ran(std::string("answer"));
    }
    {
        auto target = make("replaced");
        target = make("kept"); // the completion it held is settled first
    }
    {
        auto source = make("moved");
        auto destination = std::move(source); // answered once, by the destination
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"none", "answer", "replaced", "kept", "moved"}));
}

#ifndef NDEBUG
TEST(CompletionTest, DroppingOneThatMustRunIsAFaultUntilShutdownBegins) {
    const auto dropOwed = [](bool watched, bool begun) {
        auto shutdown = std::make_shared<ShutdownFlag>();
        Completion<bool> owed = [](bool) {};
        if (watched) {
            owed.watch(shutdown);
        }
        if (begun) {
            shutdown->begin();
        }
    };
    EXPECT_DEATH(dropOwed(false, false), "completion that must run was destroyed without running");
    EXPECT_DEATH(dropOwed(false, true), "completion that must run was destroyed without running");
    EXPECT_DEATH(dropOwed(true, false), "completion that must run was destroyed without running");
    dropOwed(true, true); // its owner is shutting down: silent

    // A completion with a fallback still answers it during shutdown.
    auto shutdown = std::make_shared<ShutdownFlag>();
    shutdown->begin();
    int answer = -1;
    {
        auto completion = Completion<int>::orElse([&answer](int value) { answer = value; }, 7);
        completion.watch(shutdown);
    }
    EXPECT_EQ(answer, 7);
}
#endif

TEST(CompletionTest, DismissedGoesWithoutRunningOrAnsweringItsFallback) {
    std::vector<int> answers;
    {
        Completion<int> owed = [&answers](int value) { answers.push_back(value); };
        owed.dismiss(); // declined before it was owed: no fault
        EXPECT_FALSE(owed);
        owed(1);
    }
    {
        auto withFallback =
            Completion<int>::orElse([&answers](int value) { answers.push_back(value); }, 7);
        withFallback.dismiss();
    }
    EXPECT_TRUE(answers.empty());
}

} // namespace
