// The flat id table behind snapshot indexes and publication scratch: it answers like a map,
// whatever ids collide, and a reused table forgets every id of its earlier use.

#include "SwitcherApp/WindowIDTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

using SwitcherApp::WindowIDTable;

TEST(WindowIDTableTest, AnswersAsAMapAcrossReuse) {
    // Rounds of ids: consecutive, spread out, and ones that share their low bits.
    std::vector<std::vector<std::uint32_t>> rounds(3);
    for (std::uint32_t id = 1; id <= 1000; ++id) {
        rounds[0].push_back(id);
        rounds[1].push_back(id * 7919);
        rounds[2].push_back(id << 20);
    }
    rounds.push_back({5, 5, 9}); // a repeated id keeps its first value
    rounds.push_back({});

    rounds.push_back({0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFF0}); // the last ids of all

    // Each round both hashed and told the range of its ids, which places ids close together by
    // their offset; the same table serves every round in turn.
    WindowIDTable<std::int64_t> table;
    std::unordered_map<std::uint32_t, std::int64_t> previous;
    for (std::size_t step = 0; step < 2 * rounds.size(); ++step) {
        const std::size_t round = step / 2;
        const bool ranged = step % 2 == 1;
        SCOPED_TRACE(testing::Message() << "round " << round << (ranged ? " ranged" : ""));
        const std::vector<std::uint32_t>& ids = rounds[round];
        if (ranged && !ids.empty()) {
            table.reset(ids.size(), *std::min_element(ids.begin(), ids.end()),
                        *std::max_element(ids.begin(), ids.end()));
        } else {
            table.reset(ids.size());
        }
        std::unordered_map<std::uint32_t, std::int64_t> expected;
        for (std::size_t index = 0; index < ids.size(); ++index) {
            const bool added = expected.emplace(ids[index], index).second;
            EXPECT_EQ(table.insert(ids[index], static_cast<std::int64_t>(index)), added);
        }
        EXPECT_EQ(table.size(), expected.size());
        EXPECT_EQ(table.empty(), expected.empty());
        for (const auto& [id, value] : expected) {
            ASSERT_TRUE(table.contains(id)) << id;
            EXPECT_EQ(table.at(id), value);
        }
        for (const auto& [id, value] : previous) {
            EXPECT_EQ(table.contains(id), expected.contains(id)) << id;
        }
        EXPECT_EQ(table.find(0), nullptr);
        EXPECT_EQ(table.contains(0xFFFFFFFF), expected.contains(0xFFFFFFFF));
        EXPECT_EQ(table.contains(0xFFFFFFEF), false);
        previous = expected;
    }
}

TEST(WindowIDTableTest, EqualWhenTheSameIdsHaveEqualValuesInAnyOrder) {
    WindowIDTable<std::int64_t> a(3);
    WindowIDTable<std::int64_t> b(40);
    for (const std::uint32_t id : {3u, 1u, 2u}) {
        a.insert(id, id * 10);
    }
    for (const std::uint32_t id : {1u, 2u, 3u}) {
        b.insert(id, id * 10);
    }
    EXPECT_EQ(a, b);
    WindowIDTable<std::int64_t> other(3);
    for (const std::uint32_t id : {1u, 2u, 4u}) {
        other.insert(id, id * 10);
    }
    EXPECT_FALSE(a == other);
    EXPECT_DEATH(a.insert(0, 1), "id 0");
    EXPECT_DEATH(static_cast<void>(a.at(9)), "no such id");
    WindowIDTable<std::int64_t> ranged;
    ranged.reset(3, 10, 12);
    EXPECT_TRUE(ranged.insert(12, 1));
    EXPECT_DEATH(ranged.insert(13, 1), "out of range");
    EXPECT_DEATH(ranged.insert(9, 1), "out of range");
}

} // namespace
