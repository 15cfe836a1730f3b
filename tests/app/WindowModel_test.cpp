/*
 * Unit tests for the window model's value types. Process keys and window records are checked for
 * equality, server-window matching and restore identities; snapshots for their id index, display
 * lookup, replacements and copies; and the intent clock and settled intent for staleness and
 * growth. Most tests build records and snapshots directly through the small helpers below. Only
 * the record-matching tests run a simulated desktop on a manual scheduler, so they can replace a
 * window's element and read window numbers through the accessibility host.
 */
#include "SwitcherApp/WindowModel.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using SwitcherApp::IntentClock;
using SwitcherApp::PreparedDisplay;
using SwitcherApp::PresentationCommit;
using SwitcherApp::ProcessKey;
using SwitcherApp::SettledIntent;
using SwitcherApp::UpdateWindowIdentity;
using SwitcherApp::WindowRecord;
using SwitcherApp::WindowSnapshot;
using SwitcherCore::Point;
using SwitcherCore::Rect;
using Kind = WindowRecord::Kind;
using Replacements = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Two processes with distinct pids and fractional launch dates; tests pair Mail's pid with other
// dates to build a reused or undated key.
const ProcessKey mail{101, 1712000000.5};
const ProcessKey notes{202, 1712000100.25};
const auto mailIcon = std::make_shared<const platform::Image>(platform::Image{"mail", {64, 64}});

// A window record of `process`. The element number is 1000 + id and, unless serverID is given, the
// server id is 500 + id, so window(3) has element 1003 and server id 503. An explicit 0 stays 0,
// because the check is whether the optional holds a value.
WindowRecord window(std::uint32_t id, ProcessKey process = mail,
                    std::optional<std::uint32_t> serverID = std::nullopt) {
    WindowRecord record;
    record.id = id;
    record.process = process;
    record.element = {process.pid, 1000 + id, 1};
    record.serverID = serverID ? serverID : std::optional<std::uint32_t>(500 + id);
    record.applicationName = "Mail";
    record.title = "Inbox " + std::to_string(id);
    record.icon = mailIcon;
    record.bounds = Rect(10, 20, 800, 600);
    return record;
}

// An application entry: kind application, element number 1, and no server id or title.
WindowRecord application(std::uint32_t id, ProcessKey process) {
    WindowRecord record;
    record.id = id;
    record.process = process;
    record.element = {process.pid, 1, 1};
    record.applicationName = "Notes";
    record.kind = Kind::application;
    return record;
}

// A prepared display whose inner frame is the frame inset by 28 on each side, with a card layout
// spanning the frame's width and height.
PreparedDisplay display(std::uint32_t id, Rect frame) {
    return {id, frame, frame.inset(28, 28),
            SwitcherCore::CardLayout(0, frame.width(), frame.height(), std::nullopt),
            SwitcherCore::PreviewResolution(1, 1)};
}

// Revision 7, published at 123456789, no focused window, quick switch ready. The argument order
// (revision, time, windows, focus, ready, displays) is the one the copy test checks field by
// field.
std::shared_ptr<const WindowSnapshot> snapshot(std::vector<WindowRecord> windows,
                                               std::vector<PreparedDisplay> displays = {}) {
    return std::make_shared<const WindowSnapshot>(7, 123456789, std::move(windows), std::nullopt,
                                                  true, std::move(displays));
}

// ---------------------------------------------------------------------------------------------
// Keys and records

TEST(ProcessKeyTest, LaunchDateTellsProcessesApartAndTwoAbsentDatesAreEqual) {
    struct Case {
        ProcessKey a, b;
        bool equal;
    };
    // An absent launch date equals only another absent date; 0.0 is a present date, so it does not
    // equal an absent one.
    for (const Case& c : {
             Case{{5, std::nullopt}, {5, std::nullopt}, true},
             Case{{5, 10.5}, {5, 10.5}, true},
             Case{{5, std::nullopt}, {5, 0.0}, false},
             Case{{5, 10.5}, {5, 11.5}, false}, // a reused pid
             Case{{5, 10.5}, {6, 10.5}, false},
         }) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.pid << " " << c.b.pid;
        if (c.equal) {
            // Hashes are compared only for equal keys, since unequal keys may still collide.
            EXPECT_EQ(std::hash<ProcessKey>{}(c.a), std::hash<ProcessKey>{}(c.b));
        }
    }
    // The two absent-date keys collapse into one entry, while 0.0 and 10.5 stay separate, which
    // gives 3.
    std::unordered_set<ProcessKey> keys{{5, std::nullopt}, {5, 0.0}, {5, 10.5}, {5, std::nullopt}};
    EXPECT_EQ(keys.size(), 3u);
}

TEST(WindowRecordTest, AnySingleFieldMakesRecordsUnequal) {
    const WindowRecord base = window(3);
    EXPECT_EQ(base, window(3));
    // A rectangle with a negative size is the same rectangle once standardised.
    WindowRecord flipped = base;
    // Standardising moves the origin by the negative size: 810 - 800 = 10 and 620 - 600 = 20,
    // which gives Rect(10, 20, 800, 600), the bounds of window(3).
    flipped.bounds = Rect(810, 620, -800, -600);
    EXPECT_EQ(base, flipped);

    const std::vector<std::pair<const char*, std::function<void(WindowRecord&)>>> changes = {
        {"id", [](WindowRecord& r) { r.id = 4; }},
        {"kind", [](WindowRecord& r) { r.kind = Kind::application; }},
        {"pid", [](WindowRecord& r) { r.process.pid = 102; }},
        {"launch date", [](WindowRecord& r) { r.process.launchDate = 1712000000.75; }},
        {"launch date absent", [](WindowRecord& r) { r.process.launchDate.reset(); }},
        {"server id absent", [](WindowRecord& r) { r.serverID.reset(); }},
        {"server id", [](WindowRecord& r) { r.serverID = 9; }},
        {"element generation", [](WindowRecord& r) { r.element.generation = 2; }},
        {"application name", [](WindowRecord& r) { r.applicationName = "Mail 2"; }},
        {"title", [](WindowRecord& r) { r.title = ""; }},
        // The same picture in another object: the icon changed.
        {"icon object",
         [](WindowRecord& r) { r.icon = std::make_shared<platform::Image>(*mailIcon); }},
        {"icon absent", [](WindowRecord& r) { r.icon.reset(); }},
        {"bounds", [](WindowRecord& r) { r.bounds.size.width = 801; }},
        {"minimized", [](WindowRecord& r) { r.minimized = true; }},
    };
    // Each change goes to a fresh copy and is compared both ways, so inequality must hold from
    // either side for every field.
    for (const auto& [name, change] : changes) {
        WindowRecord changed = base;
        change(changed);
        EXPECT_NE(base, changed) << name;
        EXPECT_NE(changed, base) << name;
    }
}

TEST(WindowRecordTest, ServerWindowsMatchOnlyWhenBothAreKnown) {
    EXPECT_TRUE(SwitcherApp::sameServerWindow(4, 4));
    EXPECT_FALSE(SwitcherApp::sameServerWindow(4, 5));
    EXPECT_FALSE(SwitcherApp::sameServerWindow(4, std::nullopt));
    EXPECT_FALSE(SwitcherApp::sameServerWindow(std::nullopt, 4));
    // Two absent numbers do not match: an unknown window is never taken for another unknown one.
    EXPECT_FALSE(SwitcherApp::sameServerWindow(std::nullopt, std::nullopt));
}

TEST(WindowRecordTest, RestoreIdentityNeedsALaunchDateAndAServerNumber) {
    struct Case {
        const char* name;
        WindowRecord record;
        std::optional<UpdateWindowIdentity> expected;
    };
    // Copies the record, applies the edit and returns the copy, so a case can start from a helper
    // and change one field.
    auto with = [](WindowRecord record, auto change) {
        change(record);
        return record;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A window needs a positive pid, a positive finite launch date and a non-zero server id. An
    // application entry drops any server id, so only its pid and date decide.
    const std::vector<Case> cases = {
        {"window", window(3, mail, 77), UpdateWindowIdentity{101, 1712000000.5, 77}},
        {"application", application(4, notes), UpdateWindowIdentity{202, 1712000100.25, {}}},
        {"application ignores a server id",
         with(application(4, notes), [](auto& r) { r.serverID = 5; }),
         UpdateWindowIdentity{202, 1712000100.25, {}}},
        {"no server id", with(window(3), [](auto& r) { r.serverID.reset(); }), std::nullopt},
        {"server id 0", window(3, mail, 0), std::nullopt},
        {"no launch date", window(3, {101, std::nullopt}), std::nullopt},
        {"launch date 0", window(3, {101, 0.0}), std::nullopt},
        {"launch date negative", window(3, {101, -5.0}), std::nullopt},
        {"launch date infinite", window(3, {101, inf}), std::nullopt},
        {"pid 0", window(3, {0, 5.0}), std::nullopt},
        {"pid negative", application(3, {-1, 5.0}), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.record.restoreIdentity(), c.expected) << c.name;
    }
    // The process alone: the same checks, and never a window.
    EXPECT_EQ((ProcessKey{101, 1712000000.5}.restoreIdentity()),
              (UpdateWindowIdentity{101, 1712000000.5, {}}));
    // -0.0 fails like 0.0, and NaN and -infinity fail too, so a date must be strictly positive and
    // finite.
    for (const ProcessKey& unusable :
         {ProcessKey{0, 5.0}, ProcessKey{101, std::nullopt}, ProcessKey{101, -0.0},
          ProcessKey{101, std::numeric_limits<double>::quiet_NaN()}, ProcessKey{101, -inf}}) {
        EXPECT_EQ(unusable.restoreIdentity(), std::nullopt) << unusable.pid;
    }
}

// A record matches an element on the simulated desktop: by the element itself, or by the
// window-server number that the private window-number read gives.
class RecordMatchTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so `scene` must come before the pid, windows
    // and element it builds.
    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder scene;
    std::int32_t pid = scene.application("Mail");
    std::uint32_t number = scene.window(pid, "Inbox");
    // Drafts answers its window-number read with cannotComplete, so no lookup through its element
    // can succeed.
    std::uint32_t failing = scene.window(pid, "Drafts", [](platform::sim::WindowSpec& w) {
        w.attributes[std::string(platform::AccessibilitySymbol::getWindow)].error =
            platform::AXError::cannotComplete;
    });
    std::uint64_t group = scene.element(pid, "AXGroup"); // window number 0

    // Builds the desktop from the scene as it stands, so a test edits the scene (missingSymbol,
    // for one) before calling this.
    std::unique_ptr<platform::sim::SimHost> start() {
        return std::make_unique<platform::sim::SimHost>(scheduler, scene.desktop());
    }
    // The element is the window's current one, while serverID is passed separately, so a test can
    // pair an element with another window's number.
    WindowRecord recordOf(platform::sim::SimHost& sim, std::uint32_t window,
                          std::optional<std::uint32_t> serverID) {
        WindowRecord record;
        record.id = 1;
        record.process = {pid, 1712000000.0};
        record.element = *sim.desktop().windowElement(window);
        record.serverID = serverID;
        return record;
    }
};

TEST_F(RecordMatchTest, ElementOrWindowNumberMatches) {
    auto sim = start();
    const SwitcherApp::WindowNumberLookup lookup(sim->host().accessibility);
    // The server id is the window's own number, so both the element and the number match.
    const WindowRecord record = recordOf(*sim, number, number);
    const platform::AXElement current = record.element;
    EXPECT_TRUE(record.matches(current, lookup));

    // The application replaced the window's object: another element, the same window.
    ASSERT_TRUE(sim->desktop().replaceElement(number));
    // The new element differs, but its window number still reads as `number`, so the match comes
    // from the server id.
    const platform::AXElement replaced = *sim->desktop().windowElement(number);
    ASSERT_NE(replaced, current);
    EXPECT_TRUE(record.matches(replaced, lookup));

    // Without a server id only the element itself matches.
    WindowRecord unnumbered = record;
    unnumbered.serverID.reset();
    EXPECT_TRUE(unnumbered.matches(current, lookup));
    EXPECT_FALSE(unnumbered.matches(replaced, lookup));

    const platform::AXElement groupElement{pid, group, 1};
    WindowRecord zero = record;
    zero.serverID = 0;
    // Each miss fails a different way. In "another window", 999 is not the number read from the
    // replaced element. In "a failing read", the element differs and its number read fails. In
    // "window number 0", the record's 0 equals the group's 0, but zero never matches.
    const std::vector<std::pair<const char*, std::pair<WindowRecord, platform::AXElement>>> misses =
        {
            {"another window", {recordOf(*sim, failing, 999), replaced}},
            {"a failing read",
             {recordOf(*sim, number, failing), *sim->desktop().windowElement(failing)}},
            {"window number 0", {zero, groupElement}},
            {"an application element", {record, sim->host().accessibility.createApplication(pid)}},
        };
    for (const auto& [name, pair] : misses) {
        EXPECT_FALSE(pair.first.matches(pair.second, lookup)) << name;
    }
}

TEST_F(RecordMatchTest, MissingLookupMatchesOnlyTheElement) {
    // Removing the symbol before start leaves the lookup unavailable, so only element identity can
    // match.
    scene.missingSymbol(platform::AccessibilitySymbol::getWindow);
    auto sim = start();
    const SwitcherApp::WindowNumberLookup lookup(sim->host().accessibility);
    ASSERT_FALSE(lookup.available());
    const WindowRecord record = recordOf(*sim, number, number);
    EXPECT_TRUE(record.matches(record.element, lookup));
    ASSERT_TRUE(sim->desktop().replaceElement(number));
    // The window number still matches, but with no lookup the replaced element is a miss.
    EXPECT_FALSE(record.matches(*sim->desktop().windowElement(number), lookup));
}

// ---------------------------------------------------------------------------------------------
// Snapshots

TEST(WindowSnapshotTest, IndexAndMaximumIdAreDerivedFromTheWindows) {
    // The index holds each record's position in `windows` (7 at 0, 3 at 1, 12 at 2, 9 at 3); the
    // maximum id is 12 even though 12 is not last.
    const auto s = snapshot({window(7), application(3, notes), window(12), window(9)});
    EXPECT_EQ(s->maximumWindowID(), 12u);
    ASSERT_EQ(s->indexByID().size(), 4u);
    EXPECT_EQ(s->indexByID().at(7), 0);
    EXPECT_EQ(s->indexByID().at(3), 1);
    EXPECT_EQ(s->indexByID().at(9), 3);
    ASSERT_NE(s->record(12), nullptr);
    EXPECT_EQ(*s->record(12), window(12));
    EXPECT_EQ(s->record(8), nullptr);

    // An empty list has no maximum, and windowIDsEqual compares the lists in order and by length.
    EXPECT_EQ(SwitcherApp::maximumWindowID(std::vector<std::uint32_t>{7, 3, 9}), 9u);
    EXPECT_EQ(SwitcherApp::maximumWindowID({}), std::nullopt);
    EXPECT_TRUE(SwitcherApp::windowIDsEqual(std::vector<std::uint32_t>{1, 2},
                                            std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(SwitcherApp::windowIDsEqual(std::vector<std::uint32_t>{1, 2},
                                             std::vector<std::uint32_t>{2, 1}));
    EXPECT_FALSE(SwitcherApp::windowIDsEqual(std::vector<std::uint32_t>{1, 2},
                                             std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(SwitcherApp::windowIDsEqual({}, {}));
}

TEST(WindowSnapshotTest, EmptySnapshotIsOneSharedInstance) {
    const auto& empty = WindowSnapshot::empty();
    ASSERT_NE(empty, nullptr);
    // Every call returns the same shared instance.
    EXPECT_EQ(empty.get(), WindowSnapshot::empty().get());
    EXPECT_EQ(empty->revision(), 0u);
    EXPECT_EQ(empty->maximumWindowID(), 0u);
    EXPECT_TRUE(empty->quickSwitchReady());
    EXPECT_EQ(empty->focusedID(), std::nullopt);
    EXPECT_TRUE(empty->windows().empty());
    EXPECT_TRUE(empty->indexByID().empty());
    EXPECT_EQ(empty->record(0), nullptr);
    EXPECT_EQ(empty->display({0, 0}), nullptr);
}

TEST(WindowSnapshotTest, DisplayContainingFallsBackToTheFirst) {
    // The second screen sits above the first one: negative y in top-left coordinates.
    const auto s =
        snapshot({}, {display(1, Rect(0, 0, 1440, 900)), display(2, Rect(0, -1080, 1920, 1080))});
    struct Case {
        Point point;
        std::uint32_t expected;
    };
    // Display rectangles include their top and left edges and exclude the right and bottom ones.
    // (1919, -1080) lies in the second screen, while (1440, 100), (0, 900) and the far point lie
    // in none and fall back to display 1.
    for (const Case& c : {Case{{100, 100}, 1}, Case{{100, -1}, 2}, Case{{1919, -1080}, 2},
                          Case{{1440, 100}, 1}, // right edge of the first: outside everything
                          Case{{0, 900}, 1}, Case{{-5000, -5000}, 1}}) {
        const PreparedDisplay* found = s->display(c.point);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->id, c.expected) << c.point.x << "," << c.point.y;
    }
}

TEST(WindowSnapshotTest, ReplacementsNameTheOtherKindOfTheSameProcess) {
    const ProcessKey reused{101, 1712999999.0}; // Mail's pid, a later process
    const auto older = snapshot(
        {window(1), window(2), application(3, notes), window(4, notes), window(5, reused)});
    // Vanished: Mail's window 1 (its new application entry replaces it), Notes' entry 3 (its
    // new windows replace it), Notes' window 4 (a window is never replaced by a window) and
    // the reused pid's window 5 (another process's entry does not count).
    const auto newer = snapshot({window(2), application(10, mail), window(11, notes),
                                 window(12, notes), application(13, {101, std::nullopt})});
    // Each vanished id maps to the newer ids of the other kind with an equal process key, in the
    // newer snapshot's order: 1 maps to 10, and 3 maps to 11 and 12. Window 2 survives, so it has
    // no entry.
    EXPECT_EQ(older->replacements(*newer), (Replacements{{1, {10}}, {3, {11, 12}}}));
    // Nothing vanished, nothing replaced.
    EXPECT_TRUE(newer->replacements(*newer).empty());
    // The empty snapshot has no windows that could vanish.
    EXPECT_TRUE(WindowSnapshot::empty()->replacements(*newer).empty());
}

TEST(WindowSnapshotTest, ReplacingDisplaysCopiesAndLeavesTheOriginal) {
    const auto original = std::make_shared<const WindowSnapshot>(
        9, 555, std::vector<WindowRecord>{window(4), window(6)}, 6, false,
        std::vector<PreparedDisplay>{});
    const auto prepared = original->replacingDisplays({display(3, Rect(0, 0, 800, 600))});
    // A new object: the original keeps its empty display list, and every other field carries over
    // unchanged.
    ASSERT_NE(prepared, original);
    EXPECT_TRUE(original->displays().empty());
    ASSERT_EQ(prepared->displays().size(), 1u);
    EXPECT_EQ(prepared->displays()[0].id, 3u);
    EXPECT_EQ(prepared->revision(), 9u);
    EXPECT_EQ(prepared->publishedAt(), 555u);
    EXPECT_EQ(prepared->windows(), original->windows());
    EXPECT_EQ(prepared->indexByID(), original->indexByID());
    EXPECT_EQ(prepared->maximumWindowID(), 6u);
    EXPECT_EQ(prepared->focusedID(), 6u);
    EXPECT_FALSE(prepared->quickSwitchReady());
}

TEST(WindowSnapshotTest, SameContentComparesReadinessFocusAndRecords) {
    const std::vector<WindowRecord> windows{window(4), window(6)};
    const auto s = std::make_shared<const WindowSnapshot>(1, 1, windows, 6, true,
                                                          std::vector<PreparedDisplay>{});
    // Content compares the focused id, readiness and the records in order, each record by value
    // including icon identity, so a reordered list or a copied icon counts as changed.
    EXPECT_TRUE(s->hasSameContent(windows, 6, true));
    EXPECT_FALSE(s->hasSameContent(windows, 6, false));
    EXPECT_FALSE(s->hasSameContent(windows, 4, true));
    EXPECT_FALSE(s->hasSameContent(windows, std::nullopt, true));
    EXPECT_FALSE(s->hasSameContent({window(4)}, 6, true));
    EXPECT_FALSE(s->hasSameContent({window(6), window(4)}, 6, true));
    std::vector<WindowRecord> newIcon = windows;
    newIcon[1].icon = std::make_shared<platform::Image>(*mailIcon);
    EXPECT_FALSE(s->hasSameContent(newIcon, 6, true));
}

// ---------------------------------------------------------------------------------------------
// Intents

TEST(IntentClockTest, AdvancingOrSuspendingMakesAnIntentStale) {
    IntentClock clock;
    // Before any advance, intent 0 is current; the first advance returns 1 and makes 0 stale.
    EXPECT_TRUE(clock.isCurrent(0));
    const std::uint64_t first = clock.advance();
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(clock.isCurrent(first));
    EXPECT_FALSE(clock.isCurrent(0));
    // Suspension makes every intent stale without changing the clock's value, so clearing it makes
    // `first` current again.
    clock.suspended = true;
    EXPECT_FALSE(clock.isCurrent(first));
    clock.suspended = false;
    EXPECT_TRUE(clock.isCurrent(first));
    EXPECT_EQ(clock.advance(), 2u);
    EXPECT_FALSE(clock.isCurrent(first));
}

TEST(SettledIntentTest, LatestOnlyGrowsAndARaiseSaysWhetherItRaised) {
    SettledIntent settled;
    // raise returns true only when the value strictly grows: 3 and a repeated 5 both leave latest
    // at 5.
    EXPECT_TRUE(settled.raise(5));
    EXPECT_FALSE(settled.raise(3));
    EXPECT_FALSE(settled.raise(5));
    EXPECT_EQ(settled.latest.load(), 5u);
    EXPECT_TRUE(settled.raise(8));
    EXPECT_EQ(settled.latest.load(), 8u);

    // PresentationCommit equality compares both fields, so a change in either one makes two
    // commits unequal.
    EXPECT_EQ((PresentationCommit{3, 1.5}), (PresentationCommit{3, 1.5}));
    EXPECT_NE((PresentationCommit{3, 1.5}), (PresentationCommit{4, 1.5}));
    EXPECT_NE((PresentationCommit{3, 1.5}), (PresentationCommit{3, 2.5}));
}

} // namespace
