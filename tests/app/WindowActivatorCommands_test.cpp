// Close-window and quit-application commands, the close-window hand-off, and reopening
// applications without windows: what each does on the desktop, when its text comes, and that
// each command settles once with the right outcome.

#include "tests/app/WindowActivatorFixture.h"

#include <algorithm>

namespace activatortest {
namespace {

using platform::sim::CloseAction;
using platform::sim::ElementSpec;
using platform::sim::OpenAnswer;
using platform::sim::QuitAnswer;

// Result times below are differences of scheduler seconds, such as 0.1 or 1.2 after the queue, so
// the tolerance only absorbs floating-point error in that subtraction.
constexpr double tolerance = 1e-9;

// "Alpha" is frontmost with "Alpha 1" in front; "Beta" has "Beta 1". Tests add windows and
// order them to decide what lies behind "Alpha 1".
class WindowActivatorCommandsTest : public WindowActivatorFixture {
protected:
    // Alpha gets its one window here and is made frontmost; Beta has no window until a test calls
    // behind(), so the hand-off cases decide which window is directly behind "Alpha 1".
    void SetUp() override {
        WindowActivatorFixture::SetUp();
        alpha = builder.application("Alpha");
        beta = builder.application("Beta");
        a1 = builder.window(alpha, "Alpha 1");
        builder.activate(alpha);
    }

    // Windows behind "Alpha 1", front to back: "Beta 1" then "Alpha 2", or the other way round.
    void behind(bool betaFirst) {
        // Creation order decides the stacking, with an earlier window in front. "Alpha 1", made in
        // SetUp, therefore stays frontmost, and the first window made here is the one directly
        // behind it.
        if (betaFirst) {
            b1 = builder.window(beta, "Beta 1");
            a2 = builder.window(alpha, "Alpha 2");
        } else {
            a2 = builder.window(alpha, "Alpha 2");
            b1 = builder.window(beta, "Beta 1");
        }
    }

    // Starts both and notes the records of the windows while they are there.
    void start() {
        // Records are copied right after startup, while every window is still catalogued. This
        // lets cid() and catalogued() work after a close or terminate has removed the window from
        // the catalog.
        startBoth();
        for (const auto& [pid, state] : Testing::apps(*service)) {
            for (const WindowRecord& window : state.windows) {
                // Only windows with a server number can be keyed, so cid() on a window the catalog
                // found without one would throw from map::at.
                if (window.serverID) {
                    records[*window.serverID] = window;
                }
            }
        }
    }
    // Maps a desktop window number to the catalog id that commands take. std::map::at throws for a
    // window that was never recorded.
    std::uint32_t cid(std::uint32_t window) const { return records.at(window).id; }

    // Queues a command now; `committedAt` is its time.
    void queue(std::uint32_t window, WindowOperation operation) {
        // The time is taken before the command is queued, so resultAfter() measures from the
        // queueing. For example, a text at queue time + 1.2 gives 1.2.
        committedAt = scheduler.now();
        ASSERT_TRUE(command(cid(window), operation));
    }
    // results.at(n) throws when fewer results came, which is why tests check texts() first with
    // ASSERT_EQ.
    double resultAfter(std::size_t n = 0) const { return results.at(n).at - committedAt; }
    // The pid comes from the recorded process rather than from the desktop, because the window may
    // already be gone. An application with no state counts as not catalogued.
    bool catalogued(std::uint32_t window) const {
        const AppState* state = app(records.at(window).process.pid);
        return state != nullptr &&
               std::any_of(state->windows.begin(), state->windows.end(),
                           [&](const WindowRecord& r) { return r.id == cid(window); });
    }
    // Asks the desktop itself, so this stays independent of what the catalog still holds.
    bool windowExists(std::uint32_t window) const {
        return desktop->windowElement(window).has_value();
    }

    std::int32_t alpha = 0, beta = 0;
    std::uint32_t a1 = 0, a2 = 0, b1 = 0;
    // Keyed by desktop window number; filled once by start().
    std::map<std::uint32_t, WindowRecord> records;
    double committedAt = 0;
};

// MARK: Closing

TEST_F(WindowActivatorCommandsTest, AWindowThatClosesAtOnceIsDoneAtTheFirstObservation) {
    // Alpha 2, not a window of Beta, lies directly behind, so no hand-off is planned.
    behind(false);
    start();
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    EXPECT_FALSE(windowExists(a1));
    ASSERT_EQ(texts(), std::vector<std::string>{"Ready"});
    // The first observation comes 0.1 s after the queue. The window already vanished, so the close
    // is decided there.
    EXPECT_NEAR(resultAfter(), 0.1, tolerance);
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, true}}));
    EXPECT_FALSE(catalogued(a1));
    // A finished close bumps Alpha's refresh generation exactly once.
    EXPECT_EQ(app(alpha)->closeRefreshGeneration, 1u);
    // Without a window of another application right behind, focus was not handed off.
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 0u);
    EXPECT_TRUE(activator->hasSettled(0));
}

// Runs once for each close-button action that leaves the window open.
class StillOpen : public WindowActivatorCommandsTest,
                  public ::testing::WithParamInterface<CloseAction> {};

TEST_P(StillOpen, AfterTheThirdObservation) {
    behind(false);
    builder.windowSpec(a1).closeButton.action = GetParam();
    start();
    queue(a1, WindowOperation::closeWindow);
    // At 1.19 s the third observation, due at 1.2 s, has not run yet, so no text may have come.
    scheduler.advance(1.19);
    EXPECT_TRUE(results.empty());
    scheduler.advance(1);
    ASSERT_EQ(texts(), std::vector<std::string>{"The selected window is still open"});
    EXPECT_NEAR(resultAfter(), 1.2, tolerance);
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, false}}));
    // A close that failed leaves the record in the catalog.
    EXPECT_TRUE(catalogued(a1));
}

// The name generator turns the two actions into readable case names.
INSTANTIATE_TEST_SUITE_P(Close, StillOpen,
                         ::testing::Values(CloseAction::showsSheet, CloseAction::nothing),
                         [](const auto& info) {
                             return info.param == CloseAction::showsSheet ? "AsksToSave"
                                                                          : "DoesNothing";
                         });

// One case for a window that looks closed to the window server. The text is what the command must
// report.
struct UnlistedCase {
    const char* name;
    CloseAction action;
    // The error a read of "AXMinimized" answers, if any.
    std::optional<platform::AXError> minimizedError;
    const char* text;
};

class UnlistedOnNoSpace : public WindowActivatorCommandsTest,
                          public ::testing::WithParamInterface<UnlistedCase> {};

// Unlisted and on no Space once pressed, like a closed window: done only when the window is
// known not to be minimized. One that minimized instead is not done, and neither is one whose
// minimized state cannot be read, whatever the error.
TEST_P(UnlistedOnNoSpace, IsDoneOnlyWhenKnownNotMinimized) {
    const UnlistedCase& c = GetParam();
    behind(false);
    builder.windowSpec(a1).closeButton.action = c.action;
    start();
    // Edited after startup, so the catalog still holds the old record. The window is unlisted and
    // on no Space, as a closed one would be, and optionally its minimized state cannot be read.
    ASSERT_TRUE(desktop->editWindow(a1, [&](WindowSpec& w) {
        w.listed = false;
        w.spaces.clear();
        if (c.minimizedError) {
            w.attributes["AXMinimized"].error = *c.minimizedError;
        }
    }));
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    // Only the text is checked; it alone shows whether the close was counted as done.
    EXPECT_EQ(texts(), std::vector<std::string>{c.text});
}

// Only a readable not-minimized state gives "Ready". A real minimize, and either read error, leave
// the window counted as open.
INSTANTIATE_TEST_SUITE_P(
    Close, UnlistedOnNoSpace,
    ::testing::Values(UnlistedCase{"NotMinimized", CloseAction::nothing, std::nullopt, "Ready"},
                      UnlistedCase{"Minimized", CloseAction::minimizes, std::nullopt,
                                   "The selected window is still open"},
                      UnlistedCase{"MinimizedHasNoValue", CloseAction::nothing,
                                   platform::AXError::noValue, "The selected window is still open"},
                      UnlistedCase{"MinimizedUnsupported", CloseAction::nothing,
                                   platform::AXError::attributeUnsupported,
                                   "The selected window is still open"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing invalidates the element. With Alpha's window list unreadable, the close must still be
// decided at the first observation (0.1 s).
TEST_F(WindowActivatorCommandsTest, AnInvalidElementNoLongerListedIsDoneAtOnce) {
    behind(false);
    start();
    // Its application's window list cannot be read any more, so only the invalid element and
    // the empty window-server entry can tell.
    ASSERT_TRUE(desktop->editProcess(alpha, [](ProcessSpec& p) {
        p.attributes["AXWindows"].error = platform::AXError::cannotComplete;
    }));
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    ASSERT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_NEAR(resultAfter(), 0.1, tolerance);
}

// The answer is the error the press returns; at is when the text is expected, in seconds after the
// queue.
struct DisabledCase {
    const char* name;
    platform::AXError answer;
    const char* text;
    double at;
};

class DisabledButton : public WindowActivatorCommandsTest,
                       public ::testing::WithParamInterface<DisabledCase> {};

// Beta 1 sits right behind, yet a disabled button gets no hand-off: no front request, and the
// press is made anyway.
TEST_P(DisabledButton, IsPressedWithoutHandOff) {
    const DisabledCase& c = GetParam();
    // "Beta 1" right behind would be handed focus if the button were enabled.
    behind(true);
    builder.windowSpec(a1).closeButton.enabled = false;
    builder.windowSpec(a1).closeButton.pressAnswer = c.answer;
    start();
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    EXPECT_EQ(calls(EventKind::actionPerformed, a1), std::vector<std::string>{"AXPress"});
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 0u);
    ASSERT_EQ(texts(), std::vector<std::string>{c.text});
    EXPECT_NEAR(resultAfter(), c.at, tolerance);
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, false}}));
}

// A press that succeeds but changes nothing is reported at the 1.2 s observation, like a
// still-open window. A failed press is reported at once (0 s).
INSTANTIATE_TEST_SUITE_P(Close, DisabledButton,
                         ::testing::Values(DisabledCase{"PressChangesNothing",
                                                        platform::AXError::success,
                                                        "The selected window is still open", 1.2},
                                           DisabledCase{"PressFails", platform::AXError::failure,
                                                        "Could not close the selected window", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three ways a close fails before any press.
enum class Unclosable { noCloseButton, numberChanged, notAWindow };

class CannotStart : public WindowActivatorCommandsTest,
                    public ::testing::WithParamInterface<Unclosable> {};

TEST_P(CannotStart, FailsWithItsText) {
    behind(false);
    start();
    // The desktop is edited after startup, so the catalog's record no longer matches. Changing the
    // element's window number makes it point at another window; changing its role makes it no
    // window at all.
    ASSERT_TRUE(desktop->editWindow(a1, [](WindowSpec& w) {
        switch (GetParam()) {
        case Unclosable::noCloseButton:
            w.closeButton.present = false;
            break;
        case Unclosable::numberChanged:
            w.attributes["_AXUIElementGetWindow"].value = platform::AXValue(std::int64_t{4242});
            break;
        case Unclosable::notAWindow:
            w.role = "AXGroup";
            break;
        }
    }));
    // Counts Alpha's scan slices so far. A larger count afterwards means the command asked for a
    // rescan.
    const std::size_t passes = slicesOf(alpha).size();
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    ASSERT_EQ(texts(), std::vector<std::string>{"Could not close the selected window"});
    // The failure is reported at queue time, with no press and no hand-off.
    EXPECT_NEAR(resultAfter(), 0, tolerance);
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, false}}));
    EXPECT_TRUE(calls(EventKind::actionPerformed, a1).empty());
    // A window that changed asks for a rescan of its application; a missing button does not.
    EXPECT_EQ(slicesOf(alpha).size() > passes, GetParam() != Unclosable::noCloseButton);
}

// NotAWindow breaks out of the switch to the final return, so every enumerator yields a name.
INSTANTIATE_TEST_SUITE_P(Close, CannotStart,
                         ::testing::Values(Unclosable::noCloseButton, Unclosable::numberChanged,
                                           Unclosable::notAWindow),
                         [](const auto& info) {
                             switch (info.param) {
                             case Unclosable::noCloseButton:
                                 return "NoCloseButton";
                             case Unclosable::numberChanged:
                                 return "WindowNumberChanged";
                             case Unclosable::notAWindow:
                                 break;
                             }
                             return "NotAWindow";
                         });

// Alpha is terminated before the command, so the close finds nothing to act on. It reports no text
// but still settles once, as failed.
TEST_F(WindowActivatorCommandsTest, ACloseOfAWindowThatIsGoneSettlesSilently) {
    behind(false);
    start();
    ASSERT_TRUE(desktop->terminate(alpha));
    ASSERT_TRUE(command(cid(a1), WindowOperation::closeWindow));
    scheduler.advance(2);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, false}}));
}

// MARK: Quitting

struct QuitCase {
    // The answer decides the quit. Text, time and success are what the command must produce for
    // it.
    const char* name;
    QuitAnswer answer;
    const char* text;
    double at;
    bool succeeded;
};

class Quit : public WindowActivatorCommandsTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(Quit, ReportsWhatTheApplicationDid) {
    const QuitCase& c = GetParam();
    // Set before start(), so the simulated process answers the quit this way from the first
    // request on.
    builder.processSpec(alpha).quitAnswer = c.answer;
    start();
    queue(a1, WindowOperation::quitApplication);
    scheduler.advance(2);
    ASSERT_EQ(texts(), std::vector<std::string>{c.text});
    EXPECT_NEAR(resultAfter(), c.at, tolerance);
    EXPECT_EQ(settled,
              (std::vector<Settled>{{cid(a1), WindowOperation::quitApplication, c.succeeded}}));
}

// A quit is reported at the 0.1 s observation and succeeds. A refusal fails at once. A save prompt
// keeps Alpha running, and the command fails at 1.2 s.
INSTANTIATE_TEST_SUITE_P(
    Command, Quit,
    ::testing::Values(QuitCase{"Quits", QuitAnswer::quits, "Ready", 0.1, true},
                      QuitCase{"Refuses", QuitAnswer::refuses,
                               "Could not quit the selected application", 0, false},
                      QuitCase{"AsksToSave", QuitAnswer::asksToSave,
                               "The selected application is still running", 1.2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The quit takes 0.2 s, so both commands are still running when the clock moves on.
TEST_F(WindowActivatorCommandsTest, ANewerIntentSilencesTextsButTheCommandStillSettles) {
    builder.processSpec(alpha).quitDelay = 0.2;
    behind(false);
    start();
    // Both commands are queued at the same instant: a close of Alpha 2, then a quit of Alpha.
    queue(a2, WindowOperation::closeWindow);
    queue(a1, WindowOperation::quitApplication);
    clock.advance(); // the user went on before either ended
    // The newer intent means neither command may show text. Both still settle as succeeded, in the
    // order they were queued.
    scheduler.advance(2);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a2), WindowOperation::closeWindow, true},
                                             {cid(a1), WindowOperation::quitApplication, true}}));
    EXPECT_FALSE(windowExists(a2));
    EXPECT_TRUE(sim->host().workspace.runningApplication(alpha)->terminated);
}

// MARK: Hand-off

TEST_F(WindowActivatorCommandsTest, TheWindowBehindOfAnotherApplicationIsFocusedBeforeThePress) {
    // Beta 1 is directly behind Alpha 1, so focus is handed to it.
    behind(true);
    start();
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    // Sequence numbers of the first matching events; the asserts against 0 make sure both happened
    // before their order is compared.
    const std::uint64_t front = firstEvent(EventKind::frontProcessRequested, b1, "options 512");
    const std::uint64_t press = firstEvent(EventKind::actionPerformed, a1, "AXPress");
    ASSERT_NE(front, 0u);
    ASSERT_NE(press, 0u);
    EXPECT_LT(front, press);
    // After the close, Beta stays frontmost with Beta 1 focused.
    EXPECT_EQ(frontmost(), beta);
    EXPECT_EQ(desktop->focusedWindowNumber(beta), b1);
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
    // The destination's application held its focus observations back across the press.
    EXPECT_TRUE(app(beta)->closeFocus.beganAt().has_value());
    EXPECT_TRUE(app(beta)->closeFocus.acceptedClose());
}

TEST_F(WindowActivatorCommandsTest, FocusReturnsToAWindowThatAsksToSaveAtTheFirstObservation) {
    behind(true);
    builder.windowSpec(a1).closeButton.action = CloseAction::showsSheet;
    start();
    // Each entry is the time since the queue and the frontmost pid at that moment; committedAt is
    // read when the listener runs, after queue() has set it.
    std::vector<std::pair<double, std::optional<std::int32_t>>> fronts;
    desktop->addListener([&](const platform::sim::Event& e) {
        if (e.kind == EventKind::frontmostChanged) {
            fronts.emplace_back(scheduler.now() - committedAt, desktop->scene().frontmost);
        }
    });
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    // Handed to "Beta 1" before the press; back to "Alpha 1", which shows its sheet, at 0.1 s.
    ASSERT_GE(fronts.size(), 2u);
    // The first change is the hand-off at queue time (0 s). The second, at the first observation,
    // returns focus to Alpha because its window is still there showing a sheet.
    EXPECT_EQ(fronts[0], (std::pair<double, std::optional<std::int32_t>>{0, beta}));
    EXPECT_NEAR(fronts[1].first, 0.1, tolerance);
    EXPECT_EQ(fronts[1].second, alpha);
    // Exactly two changes: focus is not handed off again after it returns.
    EXPECT_EQ(fronts.size(), 2u);
    EXPECT_EQ(desktop->focusedWindowNumber(alpha), a1);
    EXPECT_EQ(texts(), std::vector<std::string>{"The selected window is still open"});
}

// Conditions under which a close gets no hand-off even with another application's window behind.
enum class NoHandOff {
    ownWindowBehind,
    behindMinimized,
    behindNotCatalogued,
    thirtyThreeChildren,
    sheet,
    fullScreen
};

class WithoutHandOff : public WindowActivatorCommandsTest,
                       public ::testing::WithParamInterface<NoHandOff> {};

TEST_P(WithoutHandOff, TheCloseGoesOn) {
    // Only ownWindowBehind puts Alpha 2 directly behind. Every other case puts Beta 1 there, so
    // the condition set below is what must stop the hand-off.
    behind(GetParam() != NoHandOff::ownWindowBehind);
    switch (GetParam()) {
    case NoHandOff::ownWindowBehind:
        break;
    case NoHandOff::behindMinimized:
        builder.windowSpec(b1).minimized = true;
        break;
    case NoHandOff::behindNotCatalogued:
        // A prohibited activation policy keeps Beta's window out of the catalog.
        builder.processSpec(beta).activationPolicy = platform::ActivationPolicy::prohibited;
        break;
    case NoHandOff::thirtyThreeChildren:
        // Thirty-three buttons whose parent window is Alpha 1.
        for (int i = 0; i < 33; ++i) {
            builder.element(alpha, "AXButton", [&](ElementSpec& e) { e.parentWindow = a1; });
        }
        break;
    case NoHandOff::sheet:
        builder.sheet(a1, "Sheet");
        break;
    case NoHandOff::fullScreen:
        builder.windowSpec(a1).fullScreen = true;
        break;
    }
    // Setup changes go in before start(), so the catalog sees them from its first scan.
    start();
    queue(a1, WindowOperation::closeWindow);
    scheduler.advance(2);
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 0u);
    EXPECT_EQ(calls(EventKind::actionPerformed, a1), std::vector<std::string>{"AXPress"});
    // Each case still presses the button and settles exactly once.
    EXPECT_EQ(settled.size(), 1u);
}

// FullScreen breaks out to the final return, so every enumerator has a name.
std::string caseName(NoHandOff reason) {
    switch (reason) {
    case NoHandOff::ownWindowBehind:
        return "OwnWindowBehind";
    case NoHandOff::behindMinimized:
        return "WindowBehindMinimized";
    case NoHandOff::behindNotCatalogued:
        return "WindowBehindNotCatalogued";
    case NoHandOff::thirtyThreeChildren:
        return "ThirtyThreeChildren";
    case NoHandOff::sheet:
        return "WindowShowsASheet";
    case NoHandOff::fullScreen:
        break;
    }
    return "FullScreenWindow";
}

INSTANTIATE_TEST_SUITE_P(HandOff, WithoutHandOff,
                         ::testing::Values(NoHandOff::ownWindowBehind, NoHandOff::behindMinimized,
                                           NoHandOff::behindNotCatalogued,
                                           NoHandOff::thirtyThreeChildren, NoHandOff::sheet,
                                           NoHandOff::fullScreen),
                         [](const auto& info) { return caseName(info.param); });

// true interrupts with a Space change; false interrupts with outside input.
class BetweenPlanAndPress : public WindowActivatorCommandsTest,
                            public ::testing::WithParamInterface<bool> {};

// Outside input (a click into another application) or a Space change between the plan and the
// press: the hand-off stops without touching focus, and the close goes on.
TEST_P(BetweenPlanAndPress, StopsTheHandOff) {
    const bool spaceChange = GetParam();
    const std::uint32_t display = builder.scene().displays[0].id;
    // A second Space on the same display for the Space-change case to switch to.
    const std::uint64_t other = builder.space(display);
    behind(true);
    // Each message to "Alpha" takes a millisecond, so the job that plans the hand-off takes a
    // while; what happens meanwhile lands before the press.
    builder.processSpec(alpha).messageDelay = 0.001;
    start();
    // A separate serial queue, so the interruption runs while the activator's job is still
    // planning.
    auto meanwhile = scheduler.makeSerialQueue("Meanwhile");
    queue(a1, WindowOperation::closeWindow);
    // Posted 1 ms after the queue. With each message to Alpha taking 1 ms, planning is still
    // underway, so this lands before the press.
    meanwhile->postAfter(0.001, [&] {
        if (spaceChange) {
            desktop->setCurrentSpace(display, other);
        } else {
            // Bumping the interaction counter stands for outside input such as a click.
            service->externalInteractionAt.fetch_add(1);
        }
    });
    scheduler.advance(2);
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 0u);
    EXPECT_EQ(calls(EventKind::actionPerformed, a1), std::vector<std::string>{"AXPress"});
    // The hand-off stopped before any front request, so Alpha is still frontmost.
    EXPECT_EQ(frontmost(), alpha);
}

// true gives "SpaceChange"; false gives the click case.
INSTANTIATE_TEST_SUITE_P(HandOff, BetweenPlanAndPress, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SpaceChange" : "ClickIntoAnotherApplication";
});

// MARK: Reopening

// "Gamma" runs without windows, so the catalog offers it as an application entry.
class WindowActivatorReopenTest : public WindowActivatorCommandsTest {
protected:
    // Gamma is added with no window, so the catalog lists it only as an application entry.
    void SetUp() override {
        WindowActivatorCommandsTest::SetUp();
        gamma = builder.application("Gamma");
    }
    // Commits the entry; `committedAt` is its time.
    std::uint64_t reopen() {
        // Commits the application entry rather than a window and returns the intent it was given.
        committedAt = scheduler.now();
        return commit(entryID(gamma));
    }
    std::int32_t gamma = 0;
};

// ignoredRequests and requestDelay shape how Gamma reacts to being brought forward. answer is what
// the open request returns; at is when text and presentation come.
struct ReopenCase {
    const char* name;
    std::int64_t ignoredRequests;
    double requestDelay;
    OpenAnswer answer;
    const char* text;
    double at;
};

class Reopen : public WindowActivatorReopenTest,
               public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(Reopen, ReportsAtTheCheckThatDecides) {
    const ReopenCase& c = GetParam();
    // The spec is taken by reference so the three settings reach the process that start()
    // launches.
    ProcessSpec& process = builder.processSpec(gamma);
    process.ignoredRequests = c.ignoredRequests;
    process.requestDelay = c.requestDelay;
    process.openAnswer = c.answer;
    start();
    // Zero would mean the catalog offered no entry for Gamma.
    ASSERT_NE(entryID(gamma), 0u);
    const std::uint64_t intent = reopen();
    scheduler.advance(2);
    ASSERT_EQ(texts(), std::vector<std::string>{c.text});
    EXPECT_NEAR(resultAfter(), c.at, tolerance);
    ASSERT_EQ(presentations.size(), 1u);
    EXPECT_NEAR(presentations[0].at - committedAt, c.at, tolerance);
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
    // Every case, including the failures, sends exactly one open request.
    EXPECT_EQ(desktop->count(EventKind::openRequested), 1u);
}

// Front at once gives Ready at 0.02 s. A 0.5 s delay is confirmed at 0.7 s, the same time a
// never-front application fails. A new instance or an error fails at 0 s.
INSTANTIATE_TEST_SUITE_P(
    Activation, Reopen,
    ::testing::Values(ReopenCase{"FrontAtOnce", 0, 0, OpenAnswer::itself, "Ready", 0.02},
                      ReopenCase{"FrontAfterHalfASecond", 0, 0.5, OpenAnswer::itself, "Ready", 0.7},
                      ReopenCase{"NeverFront", 1000, 0, OpenAnswer::itself,
                                 "Could not focus the selected application", 0.7},
                      ReopenCase{"AnotherInstance", 0, 0, OpenAnswer::newInstance,
                                 "Could not reopen the selected application", 0},
                      ReopenCase{"Error", 0, 0, OpenAnswer::error,
                                 "Could not reopen the selected application", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a bundle path no open request is made. The intent settles and finishes its presentation
// without text.
TEST_F(WindowActivatorReopenTest, AnApplicationWithoutABundleIsSettledSilently) {
    builder.processSpec(gamma).bundlePath.reset();
    start();
    const std::uint64_t intent = reopen();
    scheduler.advance(2);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(desktop->count(EventKind::openRequested), 0u);
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
    EXPECT_EQ(activator->finishedForPresentation.latest.load(), intent);
}

// Requests take 0.5 s, so the checks are still running when a window is committed at 0.2 s.
TEST_F(WindowActivatorReopenTest, ACommitDuringTheChecksEndsThemWithoutAReport) {
    builder.processSpec(gamma).requestDelay = 0.5;
    start();
    reopen();
    scheduler.advance(0.2);
    // The newer commit ends the reopen checks. The single open request was already sent, and only
    // this commit reports.
    commit(cid(a1));
    scheduler.advance(2);
    // Only the newer commit reports.
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_EQ(desktop->count(EventKind::openRequested), 1u);
}

} // namespace
} // namespace activatortest
