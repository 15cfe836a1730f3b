// The simulated memory-pressure sources: what each one hears, where, and when it stops.

#include "platform/ManualScheduler.h"
#include "support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace platform;
using Event = MemoryPressureEvent;

struct Heard {
    std::uint32_t events = 0;
    bool onQueue = false;
};

TEST(SimMemoryPressure, SourcesHearTheirEventsMergedOnTheirExecutor) {
    testsupport::SimDesk desk;
    auto queue = desk.scheduler.makeSerialQueue("Pressure");
    std::vector<Heard> all;
    std::vector<Heard> critical;
    auto source = [&](Executor& on, std::uint32_t mask, std::vector<Heard>& heard) {
        return desk.host().memoryPressure.makeSource(on, mask, [&on, &heard](std::uint32_t events) {
            heard.push_back({events, on.isCurrent()});
        });
    };
    auto first = source(*queue, Event::all, all);
    auto second = source(desk.scheduler.mainLoop(), Event::critical, critical);
    EXPECT_EQ(desk.desktop->memoryPressureSourceCount(), 2u);

    // Events that arrive before a handler runs reach it as one set; a source hears only the
    // events of its mask, and nothing when none of them is.
    desk.desktop->postMemoryPressure(Event::warning);
    desk.desktop->postMemoryPressure(Event::critical);
    desk.scheduler.runUntilIdle();
    desk.desktop->postMemoryPressure(Event::normal);
    desk.scheduler.runUntilIdle();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].events, Event::warning | Event::critical);
    EXPECT_EQ(all[1].events, Event::normal);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].events, Event::critical);
    EXPECT_TRUE(all[0].onQueue && all[1].onQueue && critical[0].onQueue);
    EXPECT_EQ(desk.desktop->count(sim::EventKind::memoryPressurePosted), 3u);

    // A source destroyed with events waiting hears none of them.
    desk.desktop->postMemoryPressure(Event::critical);
    second.reset();
    desk.scheduler.runUntilIdle();
    EXPECT_EQ(critical.size(), 1u);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(desk.desktop->memoryPressureSourceCount(), 1u);
    first.reset();
    EXPECT_EQ(desk.desktop->memoryPressureSourceCount(), 0u);
}

} // namespace
