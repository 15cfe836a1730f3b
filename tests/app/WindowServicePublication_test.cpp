// Publication: what the catalog delivers to the main thread, in which order, when it delivers
// again and when it stays silent.

#include "platform/Log.h"
#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

#include <array>
#include <functional>

namespace {

using namespace servicetest;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;

class PublicationTest : public WindowServiceFixture {
protected:
    // Opens a window with the builder's defaults; the window server puts it in front.
    bool openWindow(std::int32_t pid, std::string title) {
        platform::sim::SceneBuilder more(desktop->scene());
        const std::uint32_t number = more.window(pid, std::move(title));
        const auto& windows = more.scene().windows;
        const auto added = std::find_if(windows.begin(), windows.end(),
                                        [&](const WindowSpec& w) { return w.number == number; });
        return desktop->addWindow(*added);
    }
    void onState(std::function<void(WindowService&)> body) {
        Testing::state(*service).post([this, body] { body(*service); });
        scheduler.runUntilIdle();
    }
    double launchDate(std::int32_t pid) const {
        for (const auto& process : builder.scene().processes) {
            if (process.pid == pid) {
                return *process.launchDate;
            }
        }
        return 0;
    }
    UpdateWindowOrderStore store() const {
        return UpdateWindowOrderStore(
            "local.test", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; });
    }
    std::size_t catalogLines(const platform::LogCapture& log) const {
        return log.texts(platform::LogCategory::catalog).size();
    }
};

TEST_F(PublicationTest, NeverFocusedWindowsFollowTheStartupScreenThenTheirIds) {
    const auto editor = builder.application("Editor");
    const auto viewer = builder.application("Viewer");
    // Front to back: a stacking that neither the pids nor the discovery order give.
    builder.window(viewer, "V1");
    builder.window(editor, "E2");
    builder.window(editor, "E1");
    startCollecting();

    ASSERT_FALSE(snapshots.empty());
    EXPECT_THAT(names(last()), ElementsAre("V1", "E2", "E1"));
    // Every snapshot already follows the start-up order: none went out before it was captured.
    for (const auto& snapshot : snapshots) {
        EXPECT_THAT(names(*snapshot), IsSubsetOf({"V1", "E2", "E1"}));
        const auto shown = names(*snapshot);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
            const std::vector<std::string> order{"V1", "E2", "E1"};
            return std::find(order.begin(), order.end(), a) <
                   std::find(order.begin(), order.end(), b);
        })) << ::testing::PrintToString(shown);
        EXPECT_TRUE(snapshot->quickSwitchReady()); // no update receipt
        EXPECT_FALSE(snapshot->focusedID().has_value());
    }
    EXPECT_EQ(Testing::startupOrder(*service).size(), 3u);

    // Windows opened later stand behind, by catalog id, wherever the server stacks them.
    ASSERT_TRUE(openWindow(viewer, "V2"));
    scheduler.runUntilIdle();
    ASSERT_TRUE(openWindow(editor, "E3"));
    scheduler.runUntilIdle();
    EXPECT_THAT(names(last()), ElementsAre("V1", "E2", "E1", "V2", "E3"));
    EXPECT_LT(last().windows()[3].id, last().windows()[4].id);
}

TEST_F(PublicationTest, SortingByTheBaseOrderGivesThePublishedOrder) {
    const auto editor = builder.application("Editor");
    const auto viewer = builder.application("Viewer");
    const auto tool = builder.application("Tool"); // no windows: offered as an entry
    builder.window(viewer, "V1");
    const auto e2 = builder.window(editor, "E2");
    const auto e1 = builder.window(editor, "E1", [](WindowSpec& w) { w.minimized = true; });
    const auto v2 = builder.window(viewer, "V2", [](WindowSpec& w) { w.minimized = true; });
    startCollecting(); // nothing is in front: no focus, so the whole order is the base order
    const auto identity = [&](std::int32_t pid, std::optional<std::uint32_t> window) {
        return UpdateWindowIdentity{pid, launchDate(pid), window};
    };
    const auto ids = [](const std::vector<WindowRecord>& records) {
        std::vector<std::uint32_t> result;
        for (const WindowRecord& record : records) {
            result.push_back(record.id);
        }
        return result;
    };

    struct Case {
        const char* name;
        std::optional<std::vector<UpdateWindowIdentity>> restored;
        // The leading destinations; the rest follow by catalog id.
        std::vector<std::string> leading;
    };
    const Case cases[] = {
        {"no restored order: on screen at start-up first", std::nullopt, {"V1", "E2"}},
        {"restored windows before the start-up order",
         std::vector{identity(viewer, v2), identity(editor, e1)},
         {"V2", "E1", "V1", "E2"}},
        {"an application entry and a window restored, a vanished window skipped",
         std::vector{identity(tool, std::nullopt), identity(editor, 4242), identity(editor, e2)},
         {"[Tool]", "E2", "V1"}},
        {"back to no restored order", std::nullopt, {"V1", "E2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.restored) {
            Testing::restoredOrder(*service) = RestoredWindowOrder{*c.restored, {}};
        } else {
            Testing::restoredOrder(*service).reset();
        }
        onState([](WindowService& s) { Testing::publishSnapshot(s); });
        const auto sorted = Testing::onState(*service, [&](WindowService& s) {
            std::vector<WindowRecord> records = Testing::allRecords(s);
            const auto& restored = Testing::restoredOrder(s);
            const auto positions = restored ? UpdateWindowIdentity::positionMap(restored->order)
                                            : UpdateWindowIdentity::Map<std::int64_t>{};
            std::sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
                return Testing::baseOrderPrecedes(s, a, b, positions);
            });
            return records;
        });
        EXPECT_EQ(ids(last().windows()), ids(sorted));
        const auto shown = names(last());
        ASSERT_EQ(shown.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + c.leading.size()),
                  c.leading);
        EXPECT_TRUE(std::is_sorted(last().windows().begin() + c.leading.size(),
                                   last().windows().end(),
                                   [](const auto& a, const auto& b) { return a.id < b.id; }));
    }
}

TEST_F(PublicationTest, PublishesAgainOnlyWhatAReaderCanSee) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    const auto draft = builder.window(editor, "Draft");
    platform::LogCapture log;
    startCollecting();
    ASSERT_FALSE(snapshots.empty());
    // One line per distinct count as the catalog filled (the first publication may precede
    // the first pass), ending at the full count.
    const auto lines = log.texts(platform::LogCategory::catalog);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Catalog: 2 validated window or running-application destinations");
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
    const std::size_t delivered = snapshots.size();
    const std::uint64_t revision = Testing::publishedRevision(*service);
    EXPECT_EQ(last().revision(), revision);

    // No change: nothing built, nothing posted.
    onState([](WindowService& s) {
        Testing::publishSnapshot(s);
        Testing::publishSnapshot(s);
    });
    EXPECT_EQ(snapshots.size(), delivered);
    EXPECT_EQ(Testing::publishedRevision(*service), revision);

    // Only quick-switch readiness changes: a window of the restored order is still missing.
    Testing::restoredOrder(*service) =
        RestoredWindowOrder{{UpdateWindowIdentity{editor, launchDate(editor), 4242}}, {}};
    onState([](WindowService& s) { Testing::publishSnapshot(s); });
    ASSERT_EQ(snapshots.size(), delivered + 1);
    EXPECT_FALSE(last().quickSwitchReady());
    EXPECT_EQ(names(last()), names(*snapshots[delivered - 1]));
    EXPECT_EQ(last().revision(), revision + 1);

    // An order-only change publishes without a new catalog line.
    onState([&](WindowService& s) {
        const auto& windows = Testing::apps(s).at(editor).windows;
        const auto record = std::find_if(windows.begin(), windows.end(), [&](const auto& r) {
            return r.serverID == std::optional<std::uint32_t>(draft);
        });
        Testing::recordFocus(s, *record, scheduler.clock().uptimeNanoseconds(), 0, false);
        Testing::publishSnapshot(s);
    });
    EXPECT_THAT(names(last()), ElementsAre("Draft", "Notes"));
    EXPECT_EQ(catalogLines(log), lines.size());

    // A new count is logged once.
    ASSERT_TRUE(openWindow(editor, "Memo"));
    scheduler.runUntilIdle();
    ASSERT_EQ(catalogLines(log), lines.size() + 1);
    EXPECT_EQ(log.texts(platform::LogCategory::catalog).back(),
              "Catalog: 3 validated window or running-application destinations");
}

TEST_F(PublicationTest, ChangesMadeWhileAPublicationIsDueAreDeliveredTogether) {
    const auto editor = builder.application("Editor");
    const std::uint32_t notes = builder.window(editor, "Notes"); // in front
    const std::uint32_t numbers[] = {builder.window(editor, "Memo"),
                                     builder.window(editor, "Draft"), notes};
    builder.activate(editor);
    startCollecting();
    ASSERT_FALSE(snapshots.empty());
    const std::size_t delivered = snapshots.size();
    const std::uint64_t revision = Testing::publishedRevision(*service);
    std::vector<WindowRecord> records;
    for (const std::uint32_t number : numbers) {
        records.push_back(record(number));
    }

    // Three confirmed activations in one turn of the state queue: the first is published at
    // once; the other two find that publication's follow-up due and wait for it, which delivers
    // them together in their latest order.
    IntentClock clock;
    const std::uint64_t at = sim->host().clock.uptimeNanoseconds();
    onState([&](WindowService& s) {
        for (std::size_t index = 0; index < records.size(); ++index) {
            Testing::confirmActivated(s, records[index], clock.generation, clock, at + 1 + index);
        }
    });
    ASSERT_EQ(snapshots.size(), delivered + 2);
    EXPECT_EQ(Testing::publishedRevision(*service), revision + 2);
    EXPECT_EQ(names(*snapshots[delivered]).front(), "Memo");
    EXPECT_THAT(names(last()), ElementsAre("Notes", "Draft", "Memo"));
    EXPECT_EQ(last().focusedID(), records.back().id);
}

TEST_F(PublicationTest, TheOrderKeptBetweenPublicationsIsTheBaseOrderOfEveryRecord) {
    // Applications discovered one after another whose windows interleave on screen, so that each
    // pass places windows between those already published; then windows opened, closed and
    // retired, and an application left without windows.
    const auto editor = builder.application("Editor");
    const auto viewer = builder.application("Viewer");
    const auto tool = builder.application("Tool");
    std::vector<std::uint32_t> numbers;
    for (int w = 0; w < 12; ++w) {
        const auto owner = std::array{editor, viewer, tool}[static_cast<std::size_t>(w % 3)];
        numbers.push_back(builder.window(owner, "W" + std::to_string(w)));
    }
    startCollecting();
    const auto expectBaseOrder = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_FALSE(snapshots.empty());
        const auto sorted = Testing::onState(*service, [&](WindowService& s) {
            std::vector<WindowRecord> records = Testing::allRecords(s);
            std::sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
                return Testing::baseOrderPrecedes(s, a, b, {});
            });
            std::vector<std::uint32_t> ids;
            for (const WindowRecord& record : records) {
                ids.push_back(record.id);
            }
            return ids;
        });
        std::vector<std::uint32_t> published;
        for (const WindowRecord& record : last().windows()) {
            published.push_back(record.id);
        }
        EXPECT_EQ(published, sorted);
        // Nothing is left for a publication to change.
        const std::uint64_t revision = Testing::publishedRevision(*service);
        onState([](WindowService& s) { Testing::publishSnapshot(s); });
        EXPECT_EQ(Testing::publishedRevision(*service), revision);
    };
    expectBaseOrder("discovered");
    EXPECT_EQ(last().windows().size(), numbers.size());

    ASSERT_TRUE(openWindow(viewer, "V-late"));
    ASSERT_TRUE(openWindow(editor, "E-late"));
    scheduler.runUntilIdle();
    expectBaseOrder("opened later");

    for (const std::size_t index : {4u, 7u, 10u}) {
        ASSERT_TRUE(desktop->removeWindow(numbers[index]));
    }
    onState([&](WindowService& s) {
        for (const std::int32_t pid : {editor, viewer, tool}) {
            Testing::rescanApplication(s, pid, true);
        }
    });
    expectBaseOrder("closed");

    service->retireWindow(record(numbers[0]));
    scheduler.runUntilIdle();
    expectBaseOrder("retired");

    for (const std::size_t index : {2u, 5u, 8u, 11u}) {
        ASSERT_TRUE(desktop->removeWindow(numbers[index]));
    }
    onState([&](WindowService& s) { Testing::rescanApplication(s, tool, true); });
    ASSERT_TRUE(app(tool)->applicationEntry.has_value());
    expectBaseOrder("an application left without windows");
}

TEST_F(PublicationTest, FrontmostApplicationWithoutWindowsIsTheFocusedDestination) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    const auto tool = builder.application("Tool");
    builder.activate(tool);
    startCollecting();

    ASSERT_FALSE(snapshots.empty());
    ASSERT_TRUE(app(tool)->applicationEntry.has_value());
    const std::uint32_t entry = app(tool)->applicationEntry->id;
    EXPECT_EQ(last().focusedID(), entry);
    EXPECT_THAT(names(last()), ElementsAre("[Tool]", "Notes"));
}

TEST_F(PublicationTest, DeliversOnlySnapshotsOfTheCurrentSuspensionState) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    startCollecting();
    ASSERT_FALSE(snapshots.empty());
    const std::size_t delivered = snapshots.size();
    const std::uint64_t revision = Testing::publishedRevision(*service);

    // Built and posted just before the suspension reached the main thread: dropped there.
    Testing::restoredOrder(*service) =
        RestoredWindowOrder{{UpdateWindowIdentity{editor, launchDate(editor), 4242}}, {}};
    Testing::state(*service).post([this] { Testing::publishSnapshot(*service); });
    service->setSuspended(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(Testing::publishedRevision(*service), revision + 1);
    EXPECT_EQ(snapshots.size(), delivered);

    // Suspended: changes publish nothing.
    ASSERT_TRUE(openWindow(editor, "Memo"));
    scheduler.advance(5);
    EXPECT_EQ(snapshots.size(), delivered);
    EXPECT_EQ(Testing::publishedRevision(*service), revision + 1);

    // Resumed: the catalog is published again, the new window with it.
    service->setSuspended(false);
    scheduler.advance(5);
    ASSERT_GT(snapshots.size(), delivered);
    EXPECT_THAT(names(last()), IsSubsetOf({"Notes", "Memo"}));
    EXPECT_EQ(last().windows().size(), 2u);

    // A snapshot of an earlier lifecycle never reaches the handler.
    const std::size_t now = snapshots.size();
    Testing::deliverSnapshot(*service, snapshots.front(), 0);
    EXPECT_EQ(snapshots.size(), now);
}

TEST_F(PublicationTest, TheRestoredOrderPlacesDestinationsAndGatesQuickSwitch) {
    const auto editor = builder.application("Editor");
    const auto a = builder.window(editor, "A");
    builder.window(editor, "B");
    const auto c = builder.window(editor, "C");
    const auto tool = builder.application("Tool");
    const double launched = launchDate(editor);
    const UpdateWindowIdentity toolIdentity{tool, launchDate(tool), std::nullopt};
    // Saved before the relaunch: a window that is gone, then C, the window-less Tool and A.
    ASSERT_TRUE(store().save({UpdateWindowIdentity{editor, launched, 4242},
                              UpdateWindowIdentity{editor, launched, c}, toolIdentity,
                              UpdateWindowIdentity{editor, launched, a}}));
    startCollecting();

    ASSERT_FALSE(snapshots.empty());
    EXPECT_FALSE(store().load(false).has_value()); // consumed by the start
    // C before A although A has the smaller id; B, never saved, after them.
    EXPECT_THAT(names(last()), ElementsAre("C", "[Tool]", "A", "B"));
    ASSERT_TRUE(Testing::restoredOrder(*service).has_value());
    EXPECT_EQ(Testing::restoredOrder(*service)->order.size(), 3u); // the gone window was pruned
    // Ready exactly when the first two pending identities (C and Tool) are catalogued.
    for (const auto& snapshot : snapshots) {
        const auto shown = names(*snapshot);
        const bool leading = std::find(shown.begin(), shown.end(), "C") != shown.end() &&
                             std::find(shown.begin(), shown.end(), "[Tool]") != shown.end();
        EXPECT_EQ(snapshot->quickSwitchReady(), leading) << ::testing::PrintToString(shown);
    }
    EXPECT_TRUE(last().quickSwitchReady());
}

} // namespace
