#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

namespace {

using namespace servicetest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

class OperationsTest : public WindowServiceFixture {
protected:
    // Two applications: the editor (frontmost) with two windows, and a regular viewer without
    // windows, offered as an application entry.
    void SetUp() override {
        WindowServiceFixture::SetUp();
        editor = builder.application("Editor");
        notes = builder.window(editor, "Notes");
        draft = builder.window(editor, "Draft");
        viewer = builder.application("Viewer");
        builder.activate(editor);
    }

    // Runs `body` on the state queue, as the activator's closures do.
    void onState(const std::function<void()>& body) {
        Testing::state(*service).post(body);
        scheduler.runUntilIdle();
    }
    std::uint64_t now() const { return sim->host().clock.uptimeNanoseconds(); }
    // The record with another launch date: the same pid, reused by another process.
    static WindowRecord relaunched(WindowRecord record) {
        record.process.launchDate = *record.process.launchDate + 1;
        return record;
    }
    void confirm(const WindowRecord& record, std::uint64_t observedAt) {
        service->confirmActivated(record, clock.generation, clock, observedAt);
        scheduler.runUntilIdle();
    }

    IntentClock clock;
    std::int32_t editor = 0;
    std::int32_t viewer = 0;
    std::uint32_t notes = 0;
    std::uint32_t draft = 0;
};

// MARK: Records by id

TEST_F(OperationsTest, ResolvesWindowsAndApplicationEntriesById) {
    startService();
    ASSERT_TRUE(app(viewer)->applicationEntry.has_value());
    const std::uint32_t entry = app(viewer)->applicationEntry->id;
    const std::uint32_t window = record(draft).id;

    std::vector<std::optional<WindowRecord>> resolved;
    for (const std::uint32_t id : {window, entry, Testing::lastID(*service) + 1}) {
        service->resolveRecord(
            id, WindowService::WithRecords::no,
            [&](std::optional<WindowRecord> found, std::vector<WindowRecord> all) {
                EXPECT_TRUE(Testing::state(*service).isCurrent());
                EXPECT_TRUE(all.empty());
                resolved.push_back(std::move(found));
            });
    }
    scheduler.runUntilIdle();
    ASSERT_EQ(resolved.size(), 3u);
    ASSERT_TRUE(resolved[0]);
    EXPECT_EQ(resolved[0]->title, "Draft");
    ASSERT_TRUE(resolved[1]);
    EXPECT_EQ(resolved[1]->kind, WindowRecord::Kind::application);
    EXPECT_EQ(resolved[1]->process.pid, viewer);
    EXPECT_FALSE(resolved[2]);

    // Every record comes with the answer when asked for; suspension does not stop it.
    service->setSuspended(true);
    scheduler.runUntilIdle();
    bool called = false;
    service->resolveRecord(entry, WindowService::WithRecords::yes,
                           [&](std::optional<WindowRecord> found, std::vector<WindowRecord> all) {
                               called = true;
                               ASSERT_TRUE(found);
                               EXPECT_EQ(found->id, entry);
                               EXPECT_EQ(all.size(), 3u);
                           });
    scheduler.runUntilIdle();
    EXPECT_TRUE(called);
}

// MARK: Activation

TEST_F(OperationsTest, AConfirmedActivationLeadsTheOrderAndBecomesTheFocus) {
    startService();
    const WindowRecord& target = record(draft);
    const std::uint64_t at = now() + 1;

    confirm(target, at);
    ASSERT_FALSE(Testing::mru(*service).order().empty());
    EXPECT_EQ(Testing::mru(*service).order().front(), target.id);
    EXPECT_EQ(Testing::mru(*service).observationTime(target.id), at);
    EXPECT_EQ(Testing::focusedID(*service), target.id);

    // An older confirmation of the other window records its stamp behind the newer one: it does
    // not lead, so it neither takes the focus nor publishes.
    const WindowRecord& other = record(notes);
    confirm(other, at - 1);
    EXPECT_EQ(Testing::mru(*service).order().front(), target.id);
    EXPECT_EQ(Testing::focusedID(*service), target.id);
}

TEST_F(OperationsTest, AConfirmationCountsOnlyWhileEverythingStillHolds) {
    startService();
    const auto mruBefore = Testing::mru(*service).order();
    const auto focusedBefore = Testing::focusedID(*service);
    const WindowRecord target = record(draft);
    WindowRecord otherElement = target;
    otherElement.element.generation += 1;
    WindowRecord otherID = target;
    otherID.id = record(notes).id;

    struct Case {
        const char* name;
        WindowRecord record;
        std::function<std::uint64_t()> intent;
    };
    const std::vector<Case> cases = {
        {"superseded intent", target, [&] { return clock.advance() - 1; }},
        {"another process on the pid", relaunched(target), [&] { return clock.generation.load(); }},
        {"a replaced element", otherElement, [&] { return clock.generation.load(); }},
        {"an id of another window", otherID, [&] { return clock.generation.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t intent = c.intent();
        service->confirmActivated(c.record, intent, clock, now() + 1);
        scheduler.runUntilIdle();
        EXPECT_EQ(Testing::mru(*service).order(), mruBefore);
        EXPECT_EQ(Testing::focusedID(*service), focusedBefore);
        EXPECT_FALSE(Testing::mru(*service).observationTime(target.id));
    }

    clock.suspended = true;
    confirm(target, now() + 1);
    EXPECT_FALSE(Testing::mru(*service).observationTime(target.id));
    clock.suspended = false;

    service->setSuspended(true);
    scheduler.runUntilIdle();
    confirm(target, now() + 1);
    EXPECT_FALSE(Testing::mru(*service).observationTime(target.id));
}

TEST_F(OperationsTest, AConfirmationBeforeTheWorkspaceReportsTheActivationIsDropped) {
    builder.activate(viewer);
    startService();
    ASSERT_EQ(Testing::foreground(*service), viewer);
    const WindowRecord target = record(draft);

    // The activator saw the editor's window focused before the workspace's activation
    // notification reached the catalog: the catalog drops it.
    confirm(target, now() + 1);
    EXPECT_FALSE(Testing::mru(*service).observationTime(target.id));
    EXPECT_NE(Testing::focusedID(*service), target.id);

    // Once the activation is registered, the same confirmation counts.
    ASSERT_TRUE(desktop->setFrontmost(editor));
    scheduler.runUntilIdle();
    ASSERT_EQ(Testing::foreground(*service), editor);
    const std::uint64_t at = now() + 1;
    confirm(target, at);
    EXPECT_EQ(Testing::mru(*service).observationTime(target.id), at);
    EXPECT_EQ(Testing::mru(*service).order().front(), target.id);
    EXPECT_EQ(Testing::focusedID(*service), target.id);
}

// MARK: Close commands

TEST_F(OperationsTest, TheCloseGateHoldsFocusBackUntilAnActivationIsConfirmed) {
    startService();
    const WindowRecord target = record(draft);
    const WindowRecord other = record(notes);

    int completions = 0;
    service->beginClose(relaunched(target), 7, [&] { ++completions; });
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1); // called even for a stale record
    EXPECT_FALSE(app(editor)->closeFocus.beganAt());

    service->beginClose(target, 7, [&] {
        EXPECT_TRUE(Testing::state(*service).isCurrent());
        ++completions;
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(app(editor)->closeFocus.beganAt(), now());
    EXPECT_TRUE(app(editor)->closeFocus.isPending(7));

    // While the close runs, an observed focus change does not move the order ...
    scheduler.advance(0.01);
    const auto stamp = Testing::mru(*service).observationTime(other.id);
    onState([&] { Testing::recordFocus(*service, other, now(), 0, false); });
    EXPECT_EQ(Testing::mru(*service).observationTime(other.id), stamp);
    // ... but a confirmed activation does.
    const std::uint64_t at = now() + 1;
    confirm(other, at);
    EXPECT_EQ(Testing::mru(*service).observationTime(other.id), at);
    EXPECT_EQ(Testing::focusedID(*service), other.id);

    // The end of the command is stamped when it is called, not when the queue gets to it.
    service->finishClose(relaunched(target), 7, true);
    scheduler.runUntilIdle();
    EXPECT_TRUE(app(editor)->closeFocus.isPending(7));
    service->finishClose(target, 7, true);
    scheduler.runUntilIdle();
    EXPECT_FALSE(app(editor)->closeFocus.isPending(7));
}

TEST_F(OperationsTest, ARescanRequestProbesAtOnce) {
    startService();
    const WindowRecord target = record(draft);
    onState([&] { const_cast<AppState&>(*app(editor)).nextProbeAt = 99; });

    const auto revision = app(editor)->revision;
    service->requestRescan(relaunched(target));
    scheduler.runUntilIdle();
    EXPECT_EQ(app(editor)->revision, revision);
    EXPECT_EQ(app(editor)->nextProbeAt, 99);

    const auto slicesBefore = slicesOf(editor).size();
    service->requestRescan(target);
    scheduler.runUntilIdle();
    EXPECT_GT(app(editor)->revision, revision);
    EXPECT_GT(slicesOf(editor).size(), slicesBefore);
}

TEST_F(OperationsTest, CloseRefreshRescansFiveTimesAndANewerPressReplacesTheSeries) {
    startService();
    scheduler.advance(10); // the bootstrap series is over
    const WindowRecord target = record(draft);
    std::vector<double> rescans;
    const double start = scheduler.now();
    auto revision = app(editor)->revision;
    const auto step = [&](double seconds) {
        scheduler.advance(seconds);
        if (app(editor)->revision != revision) {
            revision = app(editor)->revision;
            rescans.push_back(std::round((scheduler.now() - start) * 1000) / 1000);
        }
    };

    service->scheduleCloseRefresh(relaunched(target));
    service->scheduleCloseRefresh(target);
    for (int i = 0; i < 200; ++i) {
        step(0.01);
    }
    EXPECT_THAT(rescans, ElementsAre(0.04, 0.12, 0.3, 0.7, 1.5));

    // A second press 0.2 seconds into the series: the two steps that ran, then a full series
    // counted from the second press.
    rescans.clear();
    const double second = scheduler.now();
    service->scheduleCloseRefresh(target);
    for (int i = 0; i < 20; ++i) {
        step(0.01);
    }
    service->scheduleCloseRefresh(target);
    for (int i = 0; i < 200; ++i) {
        step(0.01);
    }
    const double offset = std::round((second - start) * 1000) / 1000;
    std::vector<double> expected = {0.04, 0.12, 0.24, 0.32, 0.5, 0.9, 1.7};
    for (double& t : expected) {
        t = std::round((t + offset) * 1000) / 1000;
    }
    EXPECT_EQ(rescans, expected);
}

// MARK: Retiring and replacing windows

TEST_F(OperationsTest, RetiringAClosedWindowDropsItEverywhereOnce) {
    startService();
    const WindowRecord target = record(draft);
    ASSERT_THAT(app(editor)->registered, Contains(target.element));
    const auto identity = target.restoreIdentity();
    ASSERT_TRUE(identity);
    onState([&] {
        Testing::restoredOrder(*service) = RestoredWindowOrder{{*identity}, {}};
        const_cast<AppState&>(*app(editor)).notificationHints.push_back(target.element);
    });
    desktop->clearEvents();

    // The window closes; the activator retires it before the destruction notice arrives, and a
    // stale record of it changes nothing.
    ASSERT_TRUE(desktop->removeWindow(draft));
    service->retireWindow(relaunched(target));
    service->retireWindow(target);
    service->retireWindow(target); // already gone: the window check fails
    // Looked at before the rescan that the retirement started has finished (a finished pass
    // forgets the retired elements and prunes the restored order itself).
    Testing::state(*service).post([&] {
        const AppState& state = *app(editor);
        EXPECT_THAT(titles(editor), ElementsAre("Notes"));
        EXPECT_THAT(state.registered, Not(Contains(target.element)));
        EXPECT_THAT(state.notificationHints, Not(Contains(target.element)));
        EXPECT_EQ(std::count(state.retired.begin(), state.retired.end(), target.element), 1);
        EXPECT_FALSE(state.recoveredHandles.contains(draft));
        ASSERT_TRUE(Testing::restoredOrder(*service));
        EXPECT_TRUE(Testing::restoredOrder(*service)->order.empty());
    });
    scheduler.runUntilIdle();

    EXPECT_THAT(Testing::mru(*service).order(), Not(Contains(target.id)));
    // Its per-window notifications are removed from the observer, all six (the window is gone,
    // so the calls name no window).
    EXPECT_EQ(count(EventKind::notificationRemoved, editor), windowNotifications.size());
}

TEST_F(OperationsTest, AReplacedElementKeepsTheRecordAndTheLatestHints) {
    startService();
    const WindowRecord target = record(draft);
    const auto hintsBefore = app(editor)->notificationHints;

    // Stale, unknown or suspended: nothing changes.
    service->replaceElement(relaunched(target), {editor, 9000, 0});
    WindowRecord unknown = target;
    unknown.element.generation += 5;
    service->replaceElement(unknown, {editor, 9001, 0});
    scheduler.runUntilIdle();
    EXPECT_EQ(record(draft).element, target.element);
    EXPECT_EQ(app(editor)->notificationHints, hintsBefore);

    // 33 replacements in a row, each naming the element the one before put in place.
    std::vector<platform::AXElement> elements;
    WindowRecord current = target;
    for (std::uint64_t i = 0; i < 33; ++i) {
        const platform::AXElement next{editor, 10'000 + i, 0};
        service->replaceElement(current, next);
        current.element = next;
        elements.push_back(next);
    }
    // Queued behind them: nothing rescans in between, so every one passes the window check.
    scheduler.runUntilIdle();
    const AppState& state = *app(editor);
    ASSERT_EQ(state.notificationHints.size(), Testing::hintLimit);
    EXPECT_EQ(state.notificationHints.front(), elements[1]);
    EXPECT_EQ(state.notificationHints.back(), elements.back());

    service->setSuspended(true);
    scheduler.runUntilIdle();
    const WindowRecord held = record(draft);
    service->replaceElement(held, {editor, 20'000, 0});
    scheduler.runUntilIdle();
    EXPECT_EQ(record(draft).element, held.element);
}

} // namespace
