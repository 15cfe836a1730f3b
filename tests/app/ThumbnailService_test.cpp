// The preview service's catalog, visible cards and image cache, its memory pressure and its
// clearing, with a scripted worker connection on the ManualScheduler.

#include "support/ThumbnailServiceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace thumbnailtest {
namespace {

using SwitcherCore::PreviewResolution;
using PressureLevel = ThumbnailService::PressureLevel;
using Event = platform::MemoryPressureEvent;

// True when `id` appears anywhere in `ids`, by a linear search.
bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ---- Catalog and visibility

TEST(ThumbnailCatalog, OnlyChangesThatInvalidateAPreviewAskForANewOne) {
    // `change` edits window 2. `imageKept` and `askedAgain` are the expected results.
    struct Case {
        std::string name;
        std::function<void(ThumbnailFixture&)> change;
        bool imageKept;
        bool askedAgain;
    };
    // A move keeps the image and asks nothing. A one-point resize keeps the image but asks again.
    // Renumbering drops the image and asks. Minimizing drops it without asking. Restoring drops it
    // and asks.
    const std::vector<Case> cases = {
        {"moved", [](ThumbnailFixture& f) { f.edit(2, [](auto& w) { w.bounds.origin.x += 50; }); },
         true, false},
        {"resized by one point",
         [](ThumbnailFixture& f) { f.edit(2, [](auto& w) { w.bounds.size.width += 1; }); }, true,
         true},
        {"renumbered", [](ThumbnailFixture& f) { f.edit(2, [](auto& w) { w.serverID = 150; }); },
         false, true},
        {"minimized", [](ThumbnailFixture& f) { f.edit(2, [](auto& w) { w.minimized = true; }); },
         false, false},
        {"restored",
         [](ThumbnailFixture& f) {
             // Minimizing first drops the image, so the restore case sees the window come back
             // without one.
             f.edit(2, [](auto& w) { w.minimized = true; });
             f.edit(2, [](auto& w) { w.minimized = false; });
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailFixture f;
        f.start(3);
        ASSERT_TRUE(f.service->image(2));
        f.advance(2.5); // older than the half-second allowance, past the inventory's throttle
        const auto sent = f.connection->sent.size();
        c.change(f);
        EXPECT_EQ(f.service->image(2) != nullptr, c.imageKept);
        EXPECT_EQ(contains(Testing::pending(*f.service), 2), c.askedAgain);
        if (c.askedAgain) {
            // Its owner is confirmed again first.
            ASSERT_EQ(f.connection->sent.size(), sent + 1);
            // The only new command is an inventory naming window 2's current server id, which is
            // 150 in the renumbered case.
            EXPECT_EQ(f.connection->sent.back().inventoryIDs,
                      std::vector<std::uint32_t>{*f.latest->record(2)->serverID});
        } else {
            EXPECT_EQ(f.connection->sent.size(), sent);
        }
        EXPECT_TRUE(f.changes.back() == std::nullopt); // every card may have changed
    }
}

// Five seconds in, window 4 arrives at the front with focus.
TEST(ThumbnailCatalog, ANewWindowIsAskedForAQuarterSecondAfterItAppeared) {
    ThumbnailFixture f;
    f.start(3);
    f.advance(5);
    // A new window comes to the front and takes focus.
    auto records = f.latest->windows();
    records.insert(records.begin(), ThumbnailFixture::window(4));
    f.publish(records, 4);
    // Its first preview is due 0.25 s later. No inventory goes out at 0.24 s, and one naming only
    // 104 goes out at 0.26 s.
    EXPECT_EQ(Testing::firstPreviewReadyAt(*f.service, 4), f.now() + 0.25);
    EXPECT_FALSE(f.connection->inventory());
    f.advance(0.24);
    EXPECT_FALSE(f.connection->inventory());
    f.advance(0.02);
    ASSERT_TRUE(f.connection->inventory());
    EXPECT_EQ(f.connection->sent.back().inventoryIDs, std::vector<std::uint32_t>{104});
}

TEST(ThumbnailCatalog, WindowsOffTheCardsAreWantedAtTheWidestDisplaysSize) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    // `other` copies the main screen with a backing scale of 1 and sits just to its right, shifted
    // by the main screen's width.
    const auto screen = f.desk.host().screens.screens().front();
    auto other = screen;
    other.backingScaleFactor = 1;
    other.frame.origin.x += screen.frame.size.width;
    f.publish(ThumbnailFixture::windows(2), {}, f.displays({other}, 2));
    // The warm size for windows off the cards follows the widest display given: 256 × 144 with
    // `other` alone, and 512 × 288 once the main screen joins.
    EXPECT_EQ(Testing::warmResolution(*f.service), PreviewResolution(256, 144));
    f.publish(ThumbnailFixture::windows(2), {}, f.displays({other, screen}, 2));
    EXPECT_EQ(Testing::warmResolution(*f.service), PreviewResolution(512, 288));
    f.publish(ThumbnailFixture::windows(2), {}, f.displays({other}, 2));
    EXPECT_EQ(Testing::warmResolution(*f.service), PreviewResolution(256, 144));
    // A snapshot without displays keeps the size.
    f.publish(ThumbnailFixture::windows(2), {}, std::vector<SwitcherApp::PreparedDisplay>{});
    EXPECT_EQ(Testing::warmResolution(*f.service), PreviewResolution(256, 144));
    // Inventories carry width 0; the capture that follows confirmation asks for 256.
    EXPECT_EQ(f.connection->sent.back().width, 0); // the inventory
    f.confirmAll();
    EXPECT_EQ(f.connection->sent.back().width, 256);
}

// Windows 1 and 2 are on cards and all three are captured.
TEST(ThumbnailCatalog, ImagesAreGivenOnlyWhilePermittedAwakeAndForWindowsInTheCatalog) {
    ThumbnailFixture f;
    f.start(3, {1, 2});
    ASSERT_TRUE(f.service->image(1));
    EXPECT_FALSE(f.service->image(9)); // not in the catalog
    f.service->setSleeping(true);
    EXPECT_FALSE(f.service->image(1));
    f.service->setSleeping(false);
    EXPECT_TRUE(f.service->image(1));
    // A window that leaves the catalog loses its cached state.
    f.publish({ThumbnailFixture::window(2), ThumbnailFixture::window(3)});
    EXPECT_FALSE(Testing::cached(*f.service, 1));
    // Revoking the permission empties the whole cache.
    f.service->setPermitted(false);
    EXPECT_FALSE(f.service->image(2));
    EXPECT_EQ(Testing::cachedCount(*f.service), 0);
}

TEST(ThumbnailCatalog, TheVisibleCardsComeFirstAtTheirOwnSizeAndAreRefreshedEveryTwoSeconds) {
    ThumbnailFixture f;
    f.start(4);
    f.advance(3);
    // Cards 3 and 1 are captured first, in that order and at their own 600 × 338 size. Window 2
    // off the cards keeps the warm 512 × 288.
    f.service->setVisible(std::vector<std::uint32_t>{3, 1}, PreviewResolution(600, 338));
    EXPECT_EQ(f.connection->capturing(), (std::vector<std::uint32_t>{103, 101}));
    EXPECT_EQ(f.connection->sent.back().width, 600);
    EXPECT_EQ(f.connection->sent.back().height, 338);
    EXPECT_EQ(Testing::wantedResolution(*f.service, 2), PreviewResolution(512, 288));
    f.answerAll();
    // The 1-second timer asks again once the previews are 2 seconds old.
    f.advance(1);
    EXPECT_TRUE(f.connection->capturing().empty());
    f.advance(1);
    EXPECT_EQ(f.connection->capturing(), (std::vector<std::uint32_t>{103, 101}));
}

// ---- Memory pressure

// 200 capturable windows, 3 of them on cards, all captured at first.
class ThumbnailPressure : public ::testing::Test {
protected:
    // Windows 198 to 200 are on the cards.
    void SetUp() override { f.start(200, {198, 199, 200}); }
    // Delivers the event and runs the scheduler until idle, so the service has finished reacting
    // before the checks.
    void post(std::uint32_t events) {
        f.desk.desktop->postMemoryPressure(events);
        f.desk.scheduler.runUntilIdle();
    }
    // Under a warning, only the leading 128 windows and the visible 198 to 200 may be queued.
    bool eligibleUnderWarning(std::uint32_t id) const { return id <= 128 || id >= 198; }

    ThumbnailFixture f;
};

TEST_F(ThumbnailPressure, AWarningKeepsTheLeadingWindowsSmallerWithinEightMebibytes) {
    // Stale windows beyond the leading 128 wait too.
    std::vector<std::uint32_t> queued;
    // Stale entries 150 to 197 sit beyond the leading 128, mixed in with leading windows 1 to 80.
    for (std::uint32_t id = 150; id <= 197; ++id) {
        queued.push_back(id);
    }
    for (std::uint32_t id = 1; id <= 80; ++id) {
        queued.push_back(id);
    }
    Testing::setPending(*f.service, queued);
    post(Event::warning);
    EXPECT_EQ(Testing::pressureLevel(*f.service), PressureLevel::warning);
    EXPECT_FALSE(Testing::pending(*f.service).empty());
    for (const std::uint32_t id : Testing::pending(*f.service)) {
        EXPECT_TRUE(eligibleUnderWarning(id)) << id;
    }
    // Windows off the cards drop to 170 × 96, while the visible ones keep 512 × 288. The cache may
    // hold the budget plus the three visible images, 3 × 512 × 4 × 288 = 1,769,472 bytes.
    EXPECT_EQ(Testing::wantedResolution(*f.service, 5), PreviewResolution(170, 96));
    EXPECT_EQ(Testing::wantedResolution(*f.service, 199), PreviewResolution(512, 288));
    const std::int64_t visibleBytes = 3 * 512 * 4 * 288;
    EXPECT_LE(Testing::cachedBytes(*f.service),
              ThumbnailService::warningImageBudget + visibleBytes);
    for (const std::uint32_t id : {198u, 199u, 200u}) {
        EXPECT_TRUE(f.service->image(id)) << id;
    }
    EXPECT_TRUE(f.changes.back() == std::nullopt);

    // Hiding the cards asks for the leading windows again at the warning size; they all fit.
    f.answerAll();
    const auto sent = f.connection->sent.size();
    // Hiding the cards asks for the leading windows at 170 × 96. Each such image is 65,280 bytes,
    // so all 128 take 8,355,840 bytes and fit under the budget.
    f.hide();
    f.answerAll();
    ASSERT_GT(f.connection->sent.size(), sent);
    for (auto command = f.connection->sent.begin() + sent; command != f.connection->sent.end();
         ++command) {
        if (!command->isInventory()) {
            EXPECT_EQ(command->width, 170);
            EXPECT_EQ(command->height, 96);
        }
    }
    for (std::uint32_t id = 1; id <= 128; ++id) {
        EXPECT_TRUE(Testing::cached(*f.service, id)) << id;
    }
    EXPECT_LE(Testing::cachedBytes(*f.service), ThumbnailService::warningImageBudget);
}

TEST(ThumbnailPressureHiding, HidingTheCardsUnderAWarningAsksOnlyWhenALeadingImageIsMissing) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        ThumbnailFixture f;
        f.start(5, {1});
        f.desk.desktop->postMemoryPressure(Event::warning);
        f.desk.scheduler.runUntilIdle();
        f.answerAll();
        if (missing) {
            // The new server id drops window 4's image, leaving one leading window without a
            // preview.
            f.edit(4, [](auto& w) { w.serverID = 140; }); // its image is gone
        }
        const auto sent = f.connection->sent.size();
        f.hide();
        f.answerAll();
        // Every leading window is captured again, even those with an image.
        const bool again = std::any_of(f.connection->sent.begin() + sent, f.connection->sent.end(),
                                       [](const PreviewCommand& c) { return c.window == 102; });
        // A capture of window 2, which still has an image, is sent only when another leading image
        // is missing, because then the whole leading set is asked for again.
        EXPECT_EQ(again, missing);
    }
}

TEST_F(ThumbnailPressure, ACriticalEventKeepsOnlyTheVisibleWindowsImages) {
    const auto sent = f.connection->sent.size();
    // Critical and warning arrive together, and the level becomes critical.
    post(Event::critical | Event::warning);
    EXPECT_EQ(Testing::pressureLevel(*f.service), PressureLevel::critical);
    // Only the three visible images stay cached. They are fresh, so nothing is queued or sent.
    EXPECT_EQ(Testing::cachedCount(*f.service), 3);
    EXPECT_TRUE(Testing::pending(*f.service).empty()); // the visible ones are fresh
    EXPECT_EQ(f.connection->sent.size(), sent);
    // After 3 s the refresh asks only for server ids 298 to 300, which are the visible windows.
    f.advance(3); // the refresh asks for the visible windows only
    for (std::size_t i = sent; i < f.connection->sent.size(); ++i) {
        EXPECT_GE(f.connection->sent[i].window, 298u);
    }
    // Back to normal: everything may be captured again.
    post(Event::normal);
    EXPECT_EQ(Testing::pressureLevel(*f.service), PressureLevel::normal);
    // Back at normal, the queue refills to `pendingLimit`.
    EXPECT_EQ(Testing::pending(*f.service).size(), ThumbnailService::pendingLimit);
}

TEST_F(ThumbnailPressure, ANormalEventWhileNormalChangesNothing) {
    // The pressure epoch, commands sent and change count are recorded to show that a repeated
    // normal event is a no-op.
    const auto epoch = Testing::pressureEpoch(*f.service);
    const auto sent = f.connection->sent.size();
    const auto changes = f.changes.size();
    post(Event::normal);
    EXPECT_EQ(Testing::pressureEpoch(*f.service), epoch);
    EXPECT_EQ(f.connection->sent.size(), sent);
    EXPECT_EQ(f.changes.size(), changes);
    EXPECT_TRUE(Testing::pending(*f.service).empty());
}

TEST_F(ThumbnailPressure, AReplyForAHiddenWindowAfterAPressureChangeIsDropped) {
    struct Case {
        std::uint32_t id;
        bool stored;
    };
    // Window 5 is off the cards and window 199 is on them.
    for (const Case c : {Case{5, false}, Case{199, true}}) {
        SCOPED_TRACE(c.id);
        Testing::enqueue(*f.service, {c.id}, 0);
        Testing::pump(*f.service);
        // Confirms inventories or steps 0.25 s until the window is being captured, at most 40
        // steps.
        for (int step = 0; step < 40 && !f.connection->captureOf(100 + c.id); ++step) {
            if (f.connection->inventory()) {
                f.confirmAll();
            } else {
                f.advance(0.25);
            }
        }
        const auto serial = f.connection->captureOf(100 + c.id);
        ASSERT_TRUE(serial);
        // Warning and then normal moves the pressure on while the capture is out. The reply for
        // hidden window 5 is dropped and asked for again at once, while visible 199's reply is
        // stored.
        post(Event::warning);
        post(Event::normal);
        f.connection->answerCapture(*serial);
        EXPECT_EQ(Testing::capturedResolution(*f.service, c.id).has_value(), c.stored);
        // A dropped result is asked for again at once.
        EXPECT_EQ(f.connection->captureOf(100 + c.id).has_value(), !c.stored);
        f.answerAll();
    }
}

// ---- Clearing

TEST(ThumbnailClearing, AReplyThatArrivesAfterClearingIsIgnored) {
    // Window 1 is on a card and its capture of 101 is out when the permission is revoked and
    // granted again.
    ThumbnailFixture f;
    f.start(3, {1});
    f.advance(2);
    f.service->setVisible(std::vector<std::uint32_t>{1}, std::nullopt);
    const auto serial = f.connection->captureOf(101);
    ASSERT_TRUE(serial);
    f.connection->deferRetirement = true; // the worker keeps its requests while it retires
    f.service->setPermitted(false);
    // The revoke and the new grant clear the cache and start a newer epoch, while the retiring
    // worker keeps 101 outstanding.
    f.service->setPermitted(true);
    // Nothing is sent while the old worker retires.
    EXPECT_EQ(f.connection->refused, 0);
    EXPECT_EQ(Testing::workerFailures(*f.service), 0);
    EXPECT_EQ(Testing::outstanding(*f.service), 1);
    // The old epoch's reply only closes its bookkeeping and is not cached.
    f.connection->answerCapture(*serial);
    EXPECT_FALSE(Testing::cached(*f.service, 1));
    EXPECT_EQ(Testing::outstanding(*f.service), 0); // only its bookkeeping
    // Its deadlines find a newer epoch.
    f.advance(31);
    EXPECT_EQ(std::count(f.connection->retirements.begin(), f.connection->retirements.end(),
                         Retirement::deadline),
              0);
}

TEST(ThumbnailClearing, GrantingThePermissionTwiceClearsAndReplansOnce) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(2));
    const auto epoch = Testing::epoch(*f.service);
    const auto sent = f.connection->sent.size();
    // A second grant while already permitted keeps the epoch and sends nothing.
    f.service->setPermitted(true);
    EXPECT_EQ(Testing::epoch(*f.service), epoch);
    EXPECT_EQ(f.connection->sent.size(), sent);
    EXPECT_TRUE(f.connection->retirements.size() == 1); // the first grant only
}

TEST(ThumbnailClearing, ClearingRetiresTheWorkerAndShuttingDownKillsIt) {
    for (const bool shuttingDown : {false, true}) {
        SCOPED_TRACE(shuttingDown);
        ThumbnailFixture f;
        f.start(2, {1});
        // `start` already caused one retirement. Clearing while asleep adds a second, and clearing
        // at termination terminates the worker with the `lifecycle` reason instead. Neither counts
        // a failure.
        f.service->setShuttingDown(shuttingDown);
        f.service->clear(shuttingDown ? ThumbnailService::ClearReason::termination
                                      : ThumbnailService::ClearReason::asleep);
        EXPECT_EQ(Testing::cachedCount(*f.service), 0);
        const std::vector<Retirement> lifecycle{Retirement::lifecycle};
        EXPECT_EQ(f.connection->terminations, shuttingDown ? lifecycle : std::vector<Retirement>{});
        EXPECT_EQ(f.connection->retirements.size(), shuttingDown ? 1u : 2u);
        EXPECT_EQ(Testing::workerFailures(*f.service), 0);
    }
}

TEST(ThumbnailClearing, TheRefreshRunsOnlyWhileCardsAreVisibleAndPreviewsAllowed) {
    ThumbnailFixture f;
    f.start(2);
    EXPECT_FALSE(Testing::timerRunning(*f.service));
    // The refresh timer starts with a visible card and stops when the cards are hidden or the
    // permission is revoked.
    f.show({1});
    EXPECT_TRUE(Testing::timerRunning(*f.service));
    f.hide();
    EXPECT_FALSE(Testing::timerRunning(*f.service));
    f.show({1});
    f.service->setPermitted(false);
    EXPECT_FALSE(Testing::timerRunning(*f.service));
    f.service->setPermitted(true);
    EXPECT_TRUE(Testing::timerRunning(*f.service));
    f.service->setSleeping(true);
    // After `setSleeping`, the test calls `updateTimer` explicitly before checking that the timer
    // stopped.
    f.service->updateTimer();
    EXPECT_FALSE(Testing::timerRunning(*f.service));
}

} // namespace
} // namespace thumbnailtest
