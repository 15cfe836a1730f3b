/*
 * Tests RemoteWindowDiscovery on a simulated desktop with one application whose windows and a
 * button carry remote numbers, two of those windows lying only on another Space. SetUp builds the
 * scene, a test may add to it, and only then does start() create the desktop, host and discovery.
 * probe() runs probeRemoteTokens with the ManualScheduler clock, so time budgets are measured
 * against simulated message delays. The desktop's recorded attributeRead and remoteTokenUsed
 * events show which elements a run touched. Resolving is tested with records whose stored element
 * no longer works, so any element found must be a fresh one.
 */
#include "SwitcherApp/RemoteWindowDiscovery.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

namespace {

using namespace SwitcherApp;
using platform::AXElement;
using platform::sim::ElementSpec;
using platform::sim::EventKind;
using platform::sim::WindowSpec;

// One application with a window here, two on another Space (which its window list leaves
// out) and a button; each reachable by a remote token of a small element number.
class RemoteWindowDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = builder.display();
        other = builder.space(display);
        pid = builder.application("App");
        here = builder.window(pid, "Here", [](WindowSpec& w) { w.remoteNumber = 1; });
        button = builder.element(pid, "AXButton", [](ElementSpec& e) { e.remoteNumber = 2; });
        awayDialog = builder.window(pid, "Dialog", [&](WindowSpec& w) {
            w.spaces = {other};
            w.subrole = "AXDialog";
            w.remoteNumber = 5;
        });
        away = builder.window(pid, "Away", [&](WindowSpec& w) {
            w.spaces = {other};
            w.remoteNumber = 9;
        });
    }
    void start() {
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        discovery = std::make_unique<RemoteWindowDiscovery>(sim->host());
    }
    // By default the walk starts at number 0 and its intent is always current.
    RemoteProbeResult probe(
        std::unordered_set<std::uint32_t> targets, std::uint64_t next = 0,
        std::function<bool()> current = [] { return true; }) {
        return discovery->probeRemoteTokens(
            pid, std::move(targets), next, false, [this] { return scheduler.now(); }, current);
    }
    // Counts attribute reads aimed at the given window, to show which elements a run left unread.
    std::uint64_t readsOf(std::uint32_t window) {
        std::uint64_t n = 0;
        for (const auto& e : desktop->events(EventKind::attributeRead)) {
            n += e.window == window;
        }
        return n;
    }
    // Only the process and serverID are useful. The stored element must be replaced by whatever
    // resolveElement finds.
    WindowRecord record(std::uint32_t window) {
        WindowRecord r;
        r.id = 1;
        r.process = ProcessKey{pid, std::nullopt};
        r.element = AXElement{pid, 9999, 1}; // a stored element that no longer works
        r.serverID = window;
        return r;
    }
    static bool yes() { return true; }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<RemoteWindowDiscovery> discovery;
    std::uint64_t other = 0;
    std::int32_t pid = 0;
    std::uint32_t here = 0, awayDialog = 0, away = 0;
    std::uint64_t button = 0;
};

TEST(RemoteToken, HasTheTwentyByteLayout) {
    auto token = remoteToken(0x01020304, 0x1122334455667788ULL);
    const std::array<std::uint8_t, 20> expected = {0x04, 0x03, 0x02, 0x01, 0,    0,    0,
                                                   0,    0x6F, 0x63, 0x6F, 0x63, 0x88, 0x77,
                                                   0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(token, expected);
    // A pid of -1 must still fill its whole field, so byte 3 is 0xFF.
    EXPECT_EQ(remoteToken(-1, 0)[3], 0xFF);
}

// Nowhere has an empty Space list, the sheet belongs to Here, and Tiny has zero height; none of
// them is a target.
TEST_F(RemoteWindowDiscoveryTest, TargetsAreFreeWindowsThatTheServerPlacesOnSomeSpace) {
    auto nowhere = builder.window(pid, "Nowhere", [](WindowSpec& w) { w.spaces.clear(); });
    auto sheet = builder.sheet(here, "Sheet");
    auto tiny = builder.window(pid, "Tiny", [](WindowSpec& w) { w.frame.size.height = 0; });
    start();
    WindowServerInventory inventory(sim->host());
    auto windows = inventory.windows();
    ASSERT_TRUE(windows);
    EXPECT_EQ(discovery->spacedWindowIDs(*windows),
              (std::unordered_set<std::uint32_t>{here, awayDialog, away}));

    // Only a list read as empty proves a window is on no Space.
    EXPECT_EQ(discovery->spaceIDs(nowhere), std::vector<std::uint64_t>{});
    EXPECT_EQ(discovery->spaceIDs(away), std::vector<std::uint64_t>{other});
    desktop->setSymbolAvailable(platform::WindowServerSymbol::copySpacesForWindows, false);
    RemoteWindowDiscovery blind(sim->host());
    // Without the Spaces function, spaceIDs gives no answer rather than an empty list, so Nowhere
    // cannot be ruled out and joins the targets.
    EXPECT_FALSE(blind.spaceIDs(nowhere));
    EXPECT_EQ(blind.spacedWindowIDs(*windows),
              (std::unordered_set<std::uint32_t>{here, awayDialog, away, nowhere}));
    (void)sheet;
    (void)tiny;
}

TEST_F(RemoteWindowDiscoveryTest, ARunFindsEveryTargetAndStopsAtTheLast) {
    start();
    // The remote numbers are Here 1, the button 2, Dialog 5 and Away 9, so a walk from 0 finds
    // both targets by number 9.
    auto run = probe({awayDialog, away});
    EXPECT_EQ(run.inspected, 10); // numbers 0 to 9: the last target has number 9
    EXPECT_EQ(run.next, 10u);
    EXPECT_FALSE(run.exhausted);
    ASSERT_EQ(run.elements.size(), 2u);
    // The dialog comes first in elements because its number, 5, is reached before Away's 9.
    EXPECT_EQ(run.elements[0], *desktop->windowElement(awayDialog));
    EXPECT_EQ(run.found.at(away), *desktop->windowElement(away));
    EXPECT_EQ(run.unreadable, 0);
    EXPECT_DOUBLE_EQ(desktop->messagingTimeout(run.found.at(away)), catalogMessagingTimeout);

    // Elements that are no target, or have no window number, are passed over unread.
    EXPECT_EQ(readsOf(here), 0u);
    for (const auto& e : desktop->events(EventKind::attributeRead)) {
        EXPECT_NE(e.window, 0u) << "read of a non-window object: " << e.detail;
    }

    // Continuing from the cursor finds nothing more and keeps walking.
    auto more = probe({here}, run.next);
    EXPECT_TRUE(more.found.empty());
    EXPECT_EQ(more.inspected, RemoteWindowDiscovery::probeLimit);
    EXPECT_EQ(more.next, run.next + RemoteWindowDiscovery::probeLimit);
}

TEST_F(RemoteWindowDiscoveryTest, NothingIsCreatedWithoutTargetsOrTheFunction) {
    start();
    // With no targets no token is created, and the cursor stays at 42.
    auto run = probe({}, 42);
    EXPECT_EQ(run.inspected, 0);
    EXPECT_EQ(run.next, 42u);
    EXPECT_EQ(desktop->count(EventKind::remoteTokenUsed), 0u);

    desktop->setSymbolAvailable(platform::AccessibilitySymbol::createWithRemoteToken, false);
    RemoteWindowDiscovery without(sim->host());
    EXPECT_FALSE(without.canCreateElements());
    run = without.probeRemoteTokens(
        pid, {away}, 3, false, [this] { return scheduler.now(); }, yes);
    EXPECT_EQ(run.inspected, 0);
    EXPECT_EQ(run.next, 3u);
    EXPECT_TRUE(run.found.empty());
    EXPECT_EQ(desktop->count(EventKind::remoteTokenUsed), 0u);
    // Without the function a record is resolved from the window list alone.
    EXPECT_FALSE(without.resolveElement(record(away), yes));
    EXPECT_EQ(without.resolveElement(record(here), yes), *desktop->windowElement(here));
}

TEST_F(RemoteWindowDiscoveryTest, OnlyReadableStandardWindowsAndDialogsAreAccepted) {
    // Panel is a floating window and is rejected; Mute's role read fails and is counted as
    // unreadable.
    builder.window(pid, "Panel", [&](WindowSpec& w) {
        w.spaces = {other};
        w.subrole = "AXFloatingWindow";
        w.remoteNumber = 3;
    });
    builder.window(pid, "Mute", [&](WindowSpec& w) {
        w.spaces = {other};
        w.remoteNumber = 4;
        w.attributes["AXRole"].error = platform::AXError::cannotComplete;
    });
    start();
    auto windows = desktop->scene().windows;
    std::unordered_set<std::uint32_t> targets;
    for (const auto& w : windows) {
        targets.insert(w.number);
    }
    targets.erase(here);
    auto run = probe(targets);
    EXPECT_EQ(run.unreadable, 1);
    EXPECT_EQ(run.found.size(), 2u);
    EXPECT_TRUE(run.found.contains(awayDialog));
    EXPECT_TRUE(run.found.contains(away));
    // Panel and Mute are never accepted, so the run walks all probeLimit numbers looking for them.
    EXPECT_EQ(run.inspected, RemoteWindowDiscovery::probeLimit); // two targets never found
}

TEST_F(RemoteWindowDiscoveryTest, ARunKeepsToItsTimeBudgetOnASlowApplication) {
    // Each message to this application takes 0.004 s of simulated time.
    builder.scene().processes.front().messageDelay = 0.004;
    start();
    double began = scheduler.now();
    auto run = probe({away});
    double spent = scheduler.now() - began;
    // Number 5 is a window but no target; its window-number read is one message. The run
    // stops once 0.02 s have passed, finishing only the inspection under way.
    EXPECT_TRUE(run.found.contains(away));
    EXPECT_LE(spent, RemoteWindowDiscovery::probeBudget + 4 * 0.004 + 1e-9);

    // A hung application costs each element its 0.01 s probe timeout, so a run ends after a
    // few numbers, well short of 256.
    desktop->editProcess(pid, [](platform::sim::ProcessSpec& p) { p.hung = true; });
    // When hung, each element costs remoteProbeMessagingTimeout, so fewer than 20 numbers fit the
    // budget, and the time spent goes past it by one timeout at most.
    began = scheduler.now();
    run = probe({away});
    spent = scheduler.now() - began;
    EXPECT_TRUE(run.found.empty());
    EXPECT_LT(run.inspected, 20);
    EXPECT_LE(spent, RemoteWindowDiscovery::probeBudget + remoteProbeMessagingTimeout + 1e-6);
}

TEST_F(RemoteWindowDiscoveryTest, ARunStopsWhenItsIntentIsNoLongerCurrent) {
    start();
    int checks = 0;
    // The intent answers true twice and then false. The run stops with 3 inspected and next at 3,
    // never reaching Away's number 9.
    auto run = probe({away}, 0, [&] { return ++checks < 3; });
    EXPECT_EQ(run.inspected, 3);
    EXPECT_EQ(run.next, 3u);
    EXPECT_TRUE(run.found.empty());
}

TEST_F(RemoteWindowDiscoveryTest, ResolvingPrefersTheWindowListOverProbing) {
    start();
    EXPECT_EQ(discovery->resolveElement(record(here), yes), *desktop->windowElement(here));
    // Here was found in the window list, so no remote token was used.
    EXPECT_EQ(desktop->count(EventKind::remoteTokenUsed), 0u);

    auto found = discovery->resolveElement(record(away), yes);
    EXPECT_EQ(found, *desktop->windowElement(away));
    EXPECT_GT(desktop->count(EventKind::remoteTokenUsed), 0u);

    desktop->clearEvents();
    auto noServerID = record(away);
    noServerID.serverID.reset();
    EXPECT_FALSE(discovery->resolveElement(noServerID, yes));
    EXPECT_FALSE(discovery->resolveElement(record(away), [] { return false; }));
    // With no serverID, or with an intent that is no longer current, nothing at all is read from
    // the desktop.
    EXPECT_TRUE(desktop->events().empty());
}

TEST_F(RemoteWindowDiscoveryTest, ResolvingGivesUpWithinItsBudget) {
    // The window exists but no token reaches it.
    builder.scene().windows.back().remoteNumber.reset();
    start();
    double began = scheduler.now();
    EXPECT_FALSE(discovery->resolveElement(record(away), yes));
    double spent = scheduler.now() - began;
    // Resolving keeps starting runs until resolveBudget is used up, and can overrun it by at most
    // the one run under way.
    EXPECT_GE(spent, RemoteWindowDiscovery::resolveBudget);
    // The last run may finish the 0.02 s it began.
    EXPECT_LE(spent, RemoteWindowDiscovery::resolveBudget + RemoteWindowDiscovery::probeBudget);
}

} // namespace
