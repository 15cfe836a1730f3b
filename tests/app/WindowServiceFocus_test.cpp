// Focused-window reads: how focus of the frontmost application reaches the order, and what
// happens to focused windows that are no switchable windows or are not catalogued yet.

#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>

namespace {

using namespace servicetest;
using ::testing::ElementsAre;

class FocusTest : public WindowServiceFixture {
protected:
    // Lets time pass before the next change, as it does between a user's actions: focus stamps
    // and the window server's short-lived list cache both depend on it.
    void later() { scheduler.advance(1); }
    // The catalog id of the window with server number `number`; 0 when it has no record.
    std::uint32_t idOf(std::int32_t pid, std::uint32_t number) const {
        if (const AppState* state = app(pid)) {
            for (const WindowRecord& record : state->windows) {
                if (record.serverID == std::optional<std::uint32_t>(number)) {
                    return record.id;
                }
            }
        }
        return 0;
    }
    // Reads of the focused element: each focused-window read makes exactly one.
    std::size_t focusReads(std::int32_t pid) const {
        const auto events = desktop->events(EventKind::attributeRead);
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) {
            return e.pid == pid && e.detail == "AXFocusedUIElement";
        }));
    }
    double launchDate(std::int32_t pid) const {
        for (const auto& process : builder.scene().processes) {
            if (process.pid == pid) {
                return *process.launchDate;
            }
        }
        return 0;
    }
};

TEST_F(FocusTest, TheOrderFollowsFocusAcrossWindowsAndApplications) {
    const auto editor = builder.application("Editor");
    const auto notes = builder.window(editor, "Notes");
    const auto draft = builder.window(editor, "Draft");
    const auto viewer = builder.application("Viewer");
    const auto photo = builder.window(viewer, "Photo");
    builder.activate(editor);
    startCollecting();
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(last().focusedID(), idOf(editor, notes));
    EXPECT_THAT(names(last()), ElementsAre("Notes", "Draft", "Photo"));

    // Focus moves within the application.
    later();
    ASSERT_TRUE(desktop->raiseWindow(draft));
    scheduler.runUntilIdle();
    EXPECT_EQ(last().focusedID(), idOf(editor, draft));
    EXPECT_THAT(names(last()), ElementsAre("Draft", "Notes", "Photo"));

    // A title change is published in place.
    later();
    ASSERT_TRUE(desktop->editWindow(notes, [](WindowSpec& w) { w.title = "Notes 2"; }));
    scheduler.runUntilIdle();
    EXPECT_THAT(names(last()), ElementsAre("Draft", "Notes 2", "Photo"));

    // Another application comes to the front.
    later();
    ASSERT_TRUE(desktop->setFrontmost(viewer));
    scheduler.runUntilIdle();
    EXPECT_EQ(last().focusedID(), idOf(viewer, photo));
    EXPECT_THAT(names(last()), ElementsAre("Photo", "Draft", "Notes 2"));

    // It quits: its windows leave the catalog. The last focus seen may name a record that is
    // gone, so readers look it up instead of taking the first window.
    later();
    ASSERT_TRUE(desktop->terminate(viewer));
    scheduler.runUntilIdle();
    EXPECT_THAT(names(last()), ElementsAre("Draft", "Notes 2"));
    if (last().focusedID()) {
        EXPECT_EQ(last().record(*last().focusedID()) == nullptr,
                  *last().focusedID() == idOf(viewer, photo));
    }
}

TEST_F(FocusTest, RequestsDuringAReadLeadToExactlyOneMoreRead) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    const auto viewer = builder.application("Viewer");
    builder.window(viewer, "Photo");
    builder.activate(editor);
    startCollecting();
    const std::size_t before = focusReads(editor);

    Testing::state(*service).post([this, editor] {
        Testing::requestFocusRead(*service, editor, true); // starts a read
        Testing::requestFocusRead(*service, editor, true); // two changes while it is in flight
        Testing::requestFocusRead(*service, editor, true);
        Testing::requestFocusRead(*service, editor, false); // idle requests wait for no one
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(focusReads(editor), before + 2);
    EXPECT_FALSE(app(editor)->focusReads.inFlight().has_value());

    // Only the frontmost application is read.
    Testing::state(*service).post(
        [this, viewer] { Testing::requestFocusRead(*service, viewer, true); });
    scheduler.runUntilIdle();
    EXPECT_EQ(focusReads(viewer), 0u);
}

TEST_F(FocusTest, AFocusedFloatingWindowLeavesTheCatalogAndTheRestoredOrder) {
    const auto editor = builder.application("Editor");
    const auto palette = builder.window(editor, "Palette");
    const auto notes = builder.window(editor, "Notes");
    builder.activate(editor);
    startCollecting();
    ASSERT_NE(idOf(editor, palette), 0u);
    const UpdateWindowIdentity paletteIdentity{editor, launchDate(editor), palette};
    const UpdateWindowIdentity notesIdentity{editor, launchDate(editor), notes};
    Testing::restoredOrder(*service) = RestoredWindowOrder{{paletteIdentity, notesIdentity}, {}};
    const auto focused = last().focusedID();

    // The palette turns out to float; the focus read asked for now rejects it before any pass
    // that the change may start.
    later();
    const std::size_t slicesBefore = slices.size();
    const std::size_t delivered = snapshots.size();
    ASSERT_TRUE(
        desktop->editWindow(palette, [](WindowSpec& w) { w.subrole = "AXFloatingWindow"; }));
    bool checked = false;
    service->onSnapshot = [&](std::shared_ptr<const WindowSnapshot> snapshot) {
        if (!checked) {
            // The first publication is the focus read's own, ahead of the rescan it started.
            checked = true;
            EXPECT_EQ(slices.size(), slicesBefore);
            EXPECT_THAT(names(*snapshot), ElementsAre("Notes"));
            ASSERT_TRUE(Testing::restoredOrder(*service).has_value());
            EXPECT_THAT(Testing::restoredOrder(*service)->order, ElementsAre(notesIdentity));
        }
        snapshots.push_back(std::move(snapshot));
    };
    Testing::state(*service).post(
        [this, editor] { Testing::requestFocusRead(*service, editor, true); });
    scheduler.runUntilIdle();
    ASSERT_TRUE(checked);
    EXPECT_GT(snapshots.size(), delivered);
    EXPECT_EQ(idOf(editor, palette), 0u);
    EXPECT_EQ(last().focusedID(), focused); // no focus recorded for it
    // With the palette's place gone, quick switch only waits for Notes, which is there.
    EXPECT_TRUE(last().quickSwitchReady());
}

TEST_F(FocusTest, AFocusedUntitledDialogBecomesARecordAtOnce) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    builder.activate(editor);
    startCollecting();
    // Discovery waits on an untitled dialog that is not main; focus vouches for it.
    platform::sim::SceneBuilder more(desktop->scene());
    const auto dialog = more.dialog(editor, "");
    const auto& windows = more.scene().windows;
    const auto added = std::find_if(windows.begin(), windows.end(),
                                    [&](const WindowSpec& w) { return w.number == dialog; });
    WindowSpec spec = *added;
    spec.attributes["AXMain"].value = false;
    later();
    ASSERT_TRUE(desktop->addWindow(spec));
    scheduler.runUntilIdle();

    const std::uint32_t id = idOf(editor, dialog);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(last().focusedID(), id);
    EXPECT_EQ(last().windows().front().id, id);
}

TEST_F(FocusTest, OnceTheIdsAreSpentNeitherDiscoveryNorFocusMakesARecord) {
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    const auto editor = builder.application("Editor");
    for (const char* title : {"Notes", "Draft", "Sketch"}) {
        builder.window(editor, title);
    }
    builder.activate(editor);
    make();
    Testing::onState(*service, [](WindowService& s) { Testing::setLastID(s, largest - 2); });
    service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
        snapshots.push_back(std::move(snapshot));
    };
    service->start();
    scheduler.runUntilIdle();
    // The largest id is handed out; after it, a window found by discovery gets no record.
    std::vector<std::uint32_t> ids;
    for (const WindowRecord& record : app(editor)->windows) {
        ids.push_back(record.id);
    }
    EXPECT_THAT(ids, ElementsAre(largest - 1, largest));
    EXPECT_EQ(Testing::lastID(*service), largest);

    // Nor does a focused window that only the focused-window read would admit.
    platform::sim::SceneBuilder more(desktop->scene());
    const auto dialog = more.dialog(editor, "");
    const auto& windows = more.scene().windows;
    WindowSpec spec = *std::find_if(windows.begin(), windows.end(),
                                    [&](const WindowSpec& w) { return w.number == dialog; });
    spec.attributes["AXMain"].value = false;
    later();
    ASSERT_TRUE(desktop->addWindow(spec));
    scheduler.runUntilIdle();
    EXPECT_EQ(idOf(editor, dialog), 0u);
    EXPECT_EQ(app(editor)->windows.size(), 2u);
    EXPECT_EQ(last().windows().size(), 2u);
    EXPECT_EQ(Testing::lastID(*service), largest);
}

TEST_F(FocusTest, AnUncataloguedFocusWaitsForDiscoveryWithoutTakingFocusedID) {
    const auto editor = builder.application("Editor");
    const auto sketch = builder.window(editor, "Sketch", [](WindowSpec& w) {
        w.frame.size = {0, 0}; // not decidable yet: admission waits for a size
    });
    const auto notes = builder.window(editor, "Notes");
    builder.activate(editor);
    startCollecting();
    ASSERT_EQ(idOf(editor, sketch), 0u);
    ASSERT_EQ(app(editor)->attention.size(), 1u);
    EXPECT_EQ(app(editor)->attention.front().serverID, sketch);
    EXPECT_TRUE(app(editor)->missingFocusRescanIssued);

    // Once it has a size, a pass catalogues it and applies the remembered focus: it moves to the
    // front while `focusedID` still names the window last read as focused.
    later();
    ASSERT_TRUE(desktop->editWindow(sketch, [](WindowSpec& w) { w.frame.size = {400, 300}; }));
    const auto focusedBefore = last().focusedID();
    const std::size_t delivered = snapshots.size();
    Testing::state(*service).post(
        [this, editor] { Testing::rescanApplication(*service, editor, true); });
    scheduler.runUntilIdle();
    const std::uint32_t id = idOf(editor, sketch);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(app(editor)->attention.empty());
    ASSERT_GT(snapshots.size(), delivered);
    const WindowSnapshot& merged = *snapshots[delivered];
    EXPECT_EQ(merged.windows().front().id, id);
    EXPECT_EQ(merged.focusedID(), focusedBefore);
    EXPECT_NE(merged.focusedID(), std::optional<std::uint32_t>(id));
    (void)notes;
    // The read that follows the pass finds it focused.
    EXPECT_EQ(last().focusedID(), id);
}

TEST_F(FocusTest, PendingAttentionKeepsTheNewest32) {
    const auto editor = builder.application("Editor");
    std::vector<std::uint32_t> pending;
    for (int n = 0; n < 33; ++n) {
        pending.push_back(builder.window(editor, "Sketch " + std::to_string(n), [](WindowSpec& w) {
            w.frame.size = {0, 0};
        }));
    }
    builder.window(editor, "Notes");
    builder.activate(editor);
    startCollecting();
    // Each focus change clears the rescan limit, so each uncatalogued window is remembered.
    for (const auto number : pending) {
        later();
        ASSERT_TRUE(desktop->raiseWindow(number));
        scheduler.runUntilIdle();
    }
    const auto& attention = app(editor)->attention;
    ASSERT_EQ(attention.size(), 32u);
    EXPECT_EQ(attention.front().serverID, pending[1]);
    EXPECT_EQ(attention.back().serverID, pending.back());
}

} // namespace
