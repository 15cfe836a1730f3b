// Requests that change what an application shows: Accessibility writes and actions, the
// workspace's activation, and the event record that makes a window the key window. Each
// application obeys at once, ignores its first requests or obeys late, on the scheduler's clock.

#include "tests/support/SimStage.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// "Front" is frontmost with one window; "Back" has "Back 1" in front of "Back 2" (minimized)
// and "Back 3", all on the shown Space.
class SimRequestsTest : public ::testing::Test, protected testsupport::SimStage {
protected:
    // Only describes the scene in the builder; start() from SimStage turns it into the running
    // desktop, so a test that changes a process or window spec must do it before calling start().
    // Windows added one after another are listed front to back in that order, so Front 1 leads and
    // Back 1 stays ahead of Back 2 and Back 3. Front is activated last, which makes it the
    // frontmost application.
    SimRequestsTest() {
        front = builder.application("Front");
        back = builder.application("Back");
        frontWindow = builder.window(front, "Front 1");
        back1 = builder.window(back, "Back 1");
        back2 = builder.window(back, "Back 2", [](WindowSpec& w) { w.minimized = true; });
        back3 = builder.window(back, "Back 3");
        builder.activate(front);
    }

    // A fresh application element on each call; it serves as the target of application requests
    // and as the holder of AXFocusedWindow.
    AXElement application(std::int32_t pid) { return ax().createApplication(pid); }
    // The application's focused window as Accessibility reports it; 0 for none.
    std::uint32_t focused(std::int32_t pid) {
        AXValue value;
        // Any error from the read gives 0 instead of failing the test, so a check for 0 covers
        // every kind of failure.
        if (ax().copyAttributeValue(application(pid), "AXFocusedWindow", value) !=
            AXError::success) {
            return 0;
        }
        std::uint32_t number = 0;
        // The value is taken as an element: std::get throws if the attribute held another kind,
        // and the test then fails.
        desktop->windowNumber(std::get<AXElement>(value), number);
        return number;
    }
    // Window numbers of the whole scene, front to back, across all applications, so a raise shows
    // as a change of the first entry.
    std::vector<std::uint32_t> order() {
        std::vector<std::uint32_t> numbers;
        for (const auto& w : desktop->scene().windows) {
            numbers.push_back(w.number);
        }
        return numbers;
    }
    // A number the scene does not hold gives false, the same as a window that is shown.
    bool minimized(std::uint32_t number) {
        for (const auto& w : desktop->scene().windows) {
            if (w.number == number) {
                return w.minimized;
            }
        }
        return false;
    }
    // Empty when no application is frontmost.
    std::optional<std::int32_t> frontmost() { return desktop->scene().frontmost; }

    // The fixed 256-byte record comes from Desktop; the tests post it whole, with one bit flipped,
    // or cut short.
    static std::array<std::uint8_t, 256> keyRecord(std::uint32_t window) {
        return Desktop::keyWindowRecord(window);
    }
    // A failed lookup fails the test but still returns the value as it stood, so later calls go on
    // with it.
    ProcessSerialNumber psn(std::int32_t pid) {
        ProcessSerialNumber process;
        EXPECT_EQ(desktop->processForPID(pid, process), 0);
        return process;
    }

    // Filled in by the constructor from the builder's answers; 0 only before that.
    std::int32_t front = 0;
    std::int32_t back = 0;
    std::uint32_t frontWindow = 0;
    std::uint32_t back1 = 0;
    std::uint32_t back2 = 0;
    std::uint32_t back3 = 0;
};

TEST_F(SimRequestsTest, AnObedientApplicationCarriesEachRequestOutAtOnce) {
    start();
    // "AXMinimized" false brings the window back; "AXMain", "AXFocused" and the application's
    // "AXFocusedWindow" make a window the focused one without moving it before other
    // applications' windows; "AXRaise" brings it in front of every window.
    EXPECT_EQ(ax().setAttributeValue(element(back2), "AXMinimized", false), AXError::success);
    // Restoring Back 2 does not focus it: Back 1 stays Back's focused window.
    EXPECT_FALSE(minimized(back2));
    EXPECT_EQ(focused(back), back1);

    EXPECT_EQ(ax().setAttributeValue(element(back3), "AXMain", true), AXError::success);
    EXPECT_EQ(focused(back), back3);
    // Back 3 moves ahead of Back 1 and Back 2, and Back 1 keeps its place before Back 2.
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{frontWindow, back3, back1, back2}));
    EXPECT_EQ(ax().setAttributeValue(element(back2), "AXFocused", true), AXError::success);
    EXPECT_EQ(focused(back), back2);
    EXPECT_EQ(ax().setAttributeValue(application(back), "AXFocusedWindow", element(back1)),
              AXError::success);
    EXPECT_EQ(focused(back), back1);
    // False asks nothing of the application.
    EXPECT_EQ(ax().setAttributeValue(element(back3), "AXFocused", false), AXError::success);
    EXPECT_EQ(focused(back), back1);

    EXPECT_EQ(ax().performAction(element(back3), "AXRaise"), AXError::success);
    // Raising moves Back 3 to the very front of the list, yet leaves Front as the frontmost
    // application.
    EXPECT_EQ(order().front(), back3);
    EXPECT_EQ(frontmost(), front);

    // Activation brings the application and its focused window to the front.
    EXPECT_TRUE(sim->host().workspace.activate(back));
    EXPECT_EQ(frontmost(), back);
    // Back 3 was already first, so activating Back leaves it there.
    EXPECT_EQ(order().front(), back3);
    // A pid no application has is refused with false.
    EXPECT_FALSE(sim->host().workspace.activate(4242));

    // Every call is logged, with the messaging timeout the message had.
    ax().setMessagingTimeout(element(back1), 0.06f);
    // The timeout set on Back 1's element travels with this call; the first set of the test was
    // made earlier and carries Desktop's default.
    ax().setAttributeValue(element(back1), "AXMain", true);
    const auto sets = desktop->events(EventKind::attributeSet);
    // Six sets: AXMinimized, AXMain, AXFocused, AXFocusedWindow, the AXFocused write with false,
    // and this last AXMain; the write with false is logged though it changed nothing.
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets.back().detail, "AXMain");
    EXPECT_EQ(sets.back().window, back1);
    EXPECT_DOUBLE_EQ(sets.back().timeout, 0.06f);
    EXPECT_DOUBLE_EQ(sets.front().timeout, Desktop::defaultMessagingTimeout);
    const auto actions = desktop->events(EventKind::actionPerformed);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].detail, "AXRaise");
    // Both activations are counted, the one refused for pid 4242 included.
    EXPECT_EQ(desktop->count(EventKind::activationRequested), 2u);
}

TEST_F(SimRequestsTest, AnApplicationIgnoresItsFirstRequestsAndAnswersThemAllTheSame) {
    // Set before start(), so the desktop is made with it.
    builder.processSpec(back).ignoredRequests = 3;
    start();
    // Activation, raise and AXMain are Back's first three requests: each reports success and
    // changes nothing.
    EXPECT_TRUE(sim->host().workspace.activate(back));
    EXPECT_EQ(ax().performAction(element(back3), "AXRaise"), AXError::success);
    EXPECT_EQ(ax().setAttributeValue(element(back3), "AXMain", true), AXError::success);
    EXPECT_EQ(frontmost(), front);
    EXPECT_EQ(order().front(), frontWindow);
    EXPECT_EQ(focused(back), back1);

    // The fourth request is carried out.
    EXPECT_EQ(ax().setAttributeValue(element(back3), "AXFocused", true), AXError::success);
    EXPECT_EQ(focused(back), back3);
}

TEST_F(SimRequestsTest, AnApplicationObeysLateOnTheSchedulersClock) {
    // Half a second on the scheduler's own clock, which moves only when the test advances it.
    builder.processSpec(back).requestDelay = 0.5;
    start();
    EXPECT_TRUE(sim->host().workspace.activate(back));
    EXPECT_EQ(ax().setAttributeValue(element(back3), "AXMain", true), AXError::success);
    // 0.4999 s is just short of the delay, so neither the activation nor AXMain has landed.
    scheduler.advance(0.4999);
    EXPECT_EQ(frontmost(), front);
    EXPECT_EQ(focused(back), back1);
    // 0.4999 + 0.0001 reaches the 0.5 s delay exactly, and both queued requests land.
    scheduler.advance(0.0001);
    EXPECT_EQ(frontmost(), back);
    EXPECT_EQ(focused(back), back3);

    // A request that comes due after its application quit changes nothing, even when another
    // process took the pid meanwhile.
    EXPECT_EQ(ax().performAction(element(back3), "AXRaise"), AXError::success);
    ASSERT_TRUE(desktop->terminate(back));
    ASSERT_TRUE(desktop->launch(ProcessSpec{.pid = back, .launchDate = 1'800'000'000.0}));
    ASSERT_TRUE(desktop->addWindow(WindowSpec{.number = back3, .owner = back, .object = 500}));
    const auto before = desktop->scene();
    // One second passes the raise's due time; the scene must stay exactly as it was.
    scheduler.advance(1);
    EXPECT_EQ(desktop->scene(), before);
}

TEST_F(SimRequestsTest, RefusedRequestsChangeNothing) {
    // Overrides that make the model refuse: AXMain not settable, and fixed errors for AXRaise on
    // Back 3 and for AXFocused on Back 1.
    builder.windowSpec(back3).attributes["AXMain"].settable = false;
    builder.windowSpec(back3).attributes["AXRaise"].error = AXError::cannotComplete;
    builder.windowSpec(back1).attributes["AXFocused"].error = AXError::failure;
    const std::int32_t hung = builder.application("Hung", [](ProcessSpec& p) { p.hung = true; });
    const std::uint32_t hungWindow = builder.window(hung, "Hung 1");
    start();
    // An element of Back that names no window of the scene.
    const AXElement gone{back, 9999, 1};
    struct Case {
        const char* name;
        std::function<AXError()> call;
        AXError error;
    };
    // Each case gives the call and the error it must return; the name tags a failure.
    const Case cases[] = {
        {"element that is gone", [&] { return ax().setAttributeValue(gone, "AXMain", true); },
         AXError::invalidElement},
        {"application that is gone",
         [&] { return ax().performAction(application(4242), "AXRaise"); }, AXError::cannotComplete},
        {"attribute the window lacks",
         [&] { return ax().setAttributeValue(element(back3), "AXColour", true); },
         AXError::attributeUnsupported},
        {"attribute that is not settable",
         [&] { return ax().setAttributeValue(element(back3), "AXMain", true); },
         AXError::illegalArgument},
        {"value of the wrong kind",
         [&] { return ax().setAttributeValue(element(back1), "AXMinimized", std::int64_t{1}); },
         AXError::illegalArgument},
        {"focused window of another application",
         [&] {
             return ax().setAttributeValue(application(back), "AXFocusedWindow",
                                           element(frontWindow));
         },
         AXError::illegalArgument},
        {"write the model does not carry out",
         [&] {
             return ax().setAttributeValue(element(back1), "AXPosition", SwitcherCore::Point{1, 2});
         },
         AXError::illegalArgument},
        {"override error",
         [&] { return ax().setAttributeValue(element(back1), "AXFocused", true); },
         AXError::failure},
        {"action override error", [&] { return ax().performAction(element(back3), "AXRaise"); },
         AXError::cannotComplete},
        {"unknown action", [&] { return ax().performAction(element(back1), "AXZoom"); },
         AXError::actionUnsupported},
        {"hung application", [&] { return ax().performAction(element(hungWindow), "AXRaise"); },
         AXError::cannotComplete},
    };
    // After every refusal and a full second of scheduled time the scene must be unchanged, so no
    // refused call was queued to land late.
    const auto before = desktop->scene();
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.error) << c.name;
    }
    scheduler.advance(1);
    EXPECT_EQ(desktop->scene(), before);
    // Refused calls are not requests: the application still obeys the next one.
    EXPECT_EQ(ax().performAction(element(back1), "AXRaise"), AXError::success);
    EXPECT_EQ(order().front(), back1);
}

TEST_F(SimRequestsTest, TheKeyWindowRecordFocusesTheWindowItNames) {
    start();
    // The lookup gives a callable; it is empty when the symbol is missing, as the next test shows.
    const auto post = sim->host().windowServer.lookUpPostEventRecordTo();
    ASSERT_TRUE(post);
    EXPECT_TRUE(sim->host().windowServer.preflightPostEventAccess());
    auto bytes = keyRecord(back3);
    // 0 is the accepted result: Back 3 becomes Back's focused window while Front stays frontmost,
    // and a single post is logged with pid and window.
    EXPECT_EQ(post(psn(back), bytes), 0);
    EXPECT_EQ(focused(back), back3);
    EXPECT_EQ(frontmost(), front);
    const auto posted = desktop->events(EventKind::eventRecordPosted);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].pid, back);
    EXPECT_EQ(posted[0].window, back3);

    // Any other bytes, a window of another process, or an unknown process: refused.
    const auto before = desktop->scene();
    // One bit flipped at each offset, from the first byte to the last, must make the record
    // unknown.
    for (std::size_t offset : {0u, 4u, 8u, 32u, 39u, 40u, 56u, 100u, 255u}) {
        auto changed = keyRecord(back1);
        changed[offset] ^= 0x01;
        EXPECT_EQ(post(psn(back), changed), 1001) << "byte " << offset;
    }
    const auto whole = keyRecord(back1);
    // A record one byte short is refused as well.
    EXPECT_EQ(post(psn(back), std::span(whole).first(255)), 1001);
    // A record naming window 0, one naming another process's window, and a process serial number
    // no process has are each refused.
    EXPECT_EQ(post(psn(back), keyRecord(0)), 1001);
    EXPECT_EQ(post(psn(back), keyRecord(frontWindow)), 1001);
    EXPECT_EQ(post(ProcessSerialNumber{0, 1}, keyRecord(back1)), 1001);
    EXPECT_EQ(desktop->scene(), before);
}

TEST_F(SimRequestsTest, PostingNeedsThePermissionAndTheFunction) {
    builder.scene().postEventAccess = false;
    builder.missingSymbol(WindowServerSymbol::postEventRecordTo);
    start();
    EXPECT_FALSE(sim->host().windowServer.lookUpPostEventRecordTo());
    EXPECT_FALSE(sim->host().windowServer.preflightPostEventAccess());
    // Making the symbol available after start lets the lookup succeed, so the lookup is checked
    // when it is made; the permission is still denied, the post is refused, and the focus stays on
    // Back 1.
    desktop->setSymbolAvailable(WindowServerSymbol::postEventRecordTo, true);
    const auto post = sim->host().windowServer.lookUpPostEventRecordTo();
    ASSERT_TRUE(post);
    EXPECT_EQ(post(psn(back), keyRecord(back3)), 1004);
    EXPECT_EQ(focused(back), back1);
}

} // namespace
