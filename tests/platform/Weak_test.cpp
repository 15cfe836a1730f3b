// Closures that hold their owner weakly: they run with the owner while it lives and its gate lets
// work in, pass their own arguments on, and stay inline in a Job.

#include "platform/Job.h"
#include "platform/Weak.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Owner {
    std::vector<std::string> calls;
    bool closing = false;
    void tick() { calls.push_back("tick"); }
};

TEST(WeakTest, RunsWithTheOwnerOnlyWhileItLivesAndItsGateAdmits) {
    auto owner = std::make_shared<Owner>();
    std::function<void(int, const std::string&)> handler = platform::weakly(
        std::weak_ptr<Owner>(owner), [](Owner& self, int number, const std::string& text) {
            self.calls.push_back(std::to_string(number) + text);
        });
    platform::Job member = platform::weakly(std::weak_ptr<Owner>(owner), &Owner::tick);
    platform::Job gated = platform::weakly(
        std::weak_ptr<Owner>(owner), [](Owner& self) { self.calls.push_back("gated"); },
        [](const Owner& self) { return !self.closing; });

    handler(1, "a");
    member();
    gated();
    owner->closing = true;
    gated();
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"1a", "tick", "gated"}));

    const std::weak_ptr<Owner> gone = owner;
    owner.reset();
    handler(2, "b"); // the owner is gone: nothing runs, nothing breaks
    member();
    gated();
    EXPECT_TRUE(gone.expired());
}

TEST(WeakTest, AddsNothingToWhatItHolds) {
    // A closure is its weak pointer and its body: the body's captures decide whether a Job keeps
    // it inline, as they did before it was held weakly.
    const auto body = [a = 0L, b = 0L, c = 0L](Owner&) { (void)(a + b + c); };
    const auto closure =
        platform::weakly(std::weak_ptr<Owner>(), body, [](const Owner&) { return true; });
    static_assert(sizeof(closure) == sizeof(std::weak_ptr<Owner>) + sizeof(body));
    static_assert(sizeof(platform::weakly(std::weak_ptr<Owner>(), [](Owner&) {})) ==
                  sizeof(std::weak_ptr<Owner>));
    static_assert(std::is_nothrow_move_constructible_v<decltype(closure)>);
    SUCCEED();
}

} // namespace
