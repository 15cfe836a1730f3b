#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace {

using namespace servicetest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Two catalogs on one desktop, the second started as after an update relaunch. No application
// is frontmost, so no focus read moves the order behind the test's back: the test places focus
// itself.
class UpdateOrderTest : public WindowServiceFixture {
protected:
    void SetUp() override {
        WindowServiceFixture::SetUp();
        editor = builder.application("Editor");
        notes = builder.window(editor, "Notes");
        draft = builder.window(editor, "Draft");
        viewer = builder.application("Viewer");
        photo = builder.window(viewer, "Photo");
        builder.scene().frontmost.reset();
    }

    UpdateWindowOrderStore store() {
        return UpdateWindowOrderStore(
            "local.test", [this] { return std::optional<std::string>(boot); },
            [this] {
                if (auto hook = std::exchange(duringWrite, nullptr)) {
                    hook();
                }
                return uptime;
            });
    }
    // Starts a catalog; a second call is the first start after a relaunch.
    void launch() {
        if (!desktop) {
            desktop = builder.desktop();
            ASSERT_TRUE(desktop);
            sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        }
        service.reset();
        scheduler.runUntilIdle();
        service = WindowService::make(sim->host(), store());
        service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            latest = std::move(snapshot);
        };
        service->start();
        scheduler.runUntilIdle();
    }

    // Focus observed on the windows, the last one most recent.
    void focus(std::initializer_list<std::uint32_t> windows) {
        for (const std::uint32_t window : windows) {
            scheduler.advance(0.01);
            Testing::state(*service).post([this, window] {
                Testing::recordFocus(*service, record(window),
                                     sim->host().clock.uptimeNanoseconds(), 0, false);
                Testing::publishSnapshot(*service);
            });
            scheduler.runUntilIdle();
        }
    }
    std::vector<std::optional<bool>> saves(int count) {
        auto answers = std::make_shared<std::vector<std::optional<bool>>>(count);
        for (int i = 0; i < count; ++i) {
            service->saveUpdateOrder([this, answers, i](bool saved) {
                EXPECT_TRUE(sim->host().scheduler.isMainThread());
                EXPECT_FALSE((*answers)[i].has_value()) << "answered twice";
                (*answers)[i] = saved;
            });
        }
        scheduler.runUntilIdle();
        return *answers;
    }
    bool save() {
        const auto answers = saves(1);
        EXPECT_TRUE(answers[0].has_value());
        return answers[0].value_or(false);
    }
    std::filesystem::path receipt() { return store().directory() / "order.json"; }
    // The receipt's order without consuming it.
    std::optional<std::vector<UpdateWindowIdentity>> written() { return store().load(false); }
    UpdateWindowIdentity identity(std::uint32_t window) const {
        return *record(window).restoreIdentity();
    }
    std::vector<std::uint32_t> published() const {
        std::vector<std::uint32_t> numbers;
        for (const WindowRecord& window : latest->windows()) {
            numbers.push_back(window.serverID.value_or(0));
        }
        return numbers;
    }

    std::string boot = "boot";
    double uptime = 1.0;
    std::function<void()> duringWrite;
    std::shared_ptr<const WindowSnapshot> latest;
    std::int32_t editor = 0;
    std::int32_t viewer = 0;
    std::uint32_t notes = 0;
    std::uint32_t draft = 0;
    std::uint32_t photo = 0;
};

TEST_F(UpdateOrderTest, TheOrderSurvivesARelaunch) {
    launch();
    focus({notes, photo, draft});
    ASSERT_THAT(published(), ElementsAre(draft, photo, notes));
    const std::vector<UpdateWindowIdentity> order = {identity(draft), identity(photo),
                                                     identity(notes)};
    ASSERT_EQ(Testing::onState(*service, Testing::identityOrder), order);

    // Saving twice with no change in between writes the same order twice.
    EXPECT_THAT(saves(2), ElementsAre(true, true));
    EXPECT_EQ(written(), order);

    // The relaunched catalog reads and removes the receipt and places the windows it has not
    // seen focused yet by the saved order, not by the stacking order.
    uptime += 10;
    launch();
    EXPECT_FALSE(std::filesystem::exists(receipt()));
    ASSERT_TRUE(Testing::restoredOrder(*service));
    EXPECT_EQ(Testing::restoredOrder(*service)->order, order);
    ASSERT_TRUE(latest);
    EXPECT_THAT(published(), ElementsAre(draft, photo, notes));
    EXPECT_TRUE(latest->quickSwitchReady());

    // A pending restored window that is not catalogued blocks a save: its place would be lost.
    Testing::state(*service).post([&] {
        Testing::restoredOrder(*service)->order.push_back(
            {editor, identity(notes).launchedAt, 4242});
    });
    EXPECT_FALSE(save());
    EXPECT_FALSE(std::filesystem::exists(receipt()));
}

TEST_F(UpdateOrderTest, AReceiptFromAnotherBootOrTooOldIsNotRestored) {
    struct Case {
        const char* name;
        std::string boot;
        double age;
    };
    for (const Case& c : {Case{"another boot", "other boot", 10}, Case{"expired", "boot", 301}}) {
        SCOPED_TRACE(c.name);
        boot = "boot";
        uptime = 1.0;
        launch();
        focus({notes, photo, draft});
        ASSERT_TRUE(save());
        boot = c.boot;
        uptime += c.age;
        launch();
        EXPECT_FALSE(Testing::restoredOrder(*service));
        EXPECT_FALSE(std::filesystem::exists(receipt())); // consumed all the same
        ASSERT_TRUE(latest);
        EXPECT_TRUE(latest->quickSwitchReady());
    }
}

TEST_F(UpdateOrderTest, ACatalogThatCannotBeNamedIsNotSaved) {
    // Before the start-up orders are in place nothing can be saved.
    launch();
    ASSERT_TRUE(save());
    service = WindowService::make(sim->host(), store());
    EXPECT_FALSE(save());
    EXPECT_TRUE(std::filesystem::exists(receipt())); // an earlier good receipt stays

    // While suspended.
    launch();
    service->setSuspended(true);
    EXPECT_FALSE(save());

    // Windows without window-server numbers have no identity.
    builder.missingSymbol("_AXUIElementGetWindow");
    service.reset();
    desktop.reset();
    sim.reset();
    launch();
    ASSERT_FALSE(app(editor)->windows.empty());
    EXPECT_FALSE(app(editor)->windows.front().serverID);
    EXPECT_FALSE(save());
    EXPECT_FALSE(written());
}

TEST_F(UpdateOrderTest, ACatalogThatChangesDuringTheWriteRemovesTheReceipt) {
    launch();
    focus({notes, photo, draft});
    duringWrite = [this] {
        Testing::state(*service).post([this] {
            Testing::recordFocus(*service, record(notes), sim->host().clock.uptimeNanoseconds() + 1,
                                 0, false);
        });
    };
    EXPECT_FALSE(save());
    EXPECT_FALSE(std::filesystem::exists(receipt()));
}

TEST_F(UpdateOrderTest, AnOutdatedSaveDoesNotRemoveTheReceiptOfANewerOne) {
    launch();
    focus({notes, photo, draft});
    const WindowRecord closing = record(draft);
    auto answers = std::make_shared<std::vector<bool>>();
    // While the first save writes, a window closes and the shell saves again: the first save
    // is outdated and fails, the second one writes the order without the window. The first
    // one's clean-up must not delete the second one's receipt.
    duringWrite = [&] {
        ASSERT_TRUE(desktop->removeWindow(draft));
        service->retireWindow(closing);
        service->saveUpdateOrder([answers](bool saved) { answers->push_back(saved); });
    };
    service->saveUpdateOrder([answers](bool saved) { answers->push_back(saved); });
    scheduler.runUntilIdle();
    scheduler.advance(1);

    EXPECT_THAT(*answers, ElementsAre(false, true));
    const std::vector<UpdateWindowIdentity> order = {identity(photo), identity(notes)};
    EXPECT_EQ(written(), order);

    // The relaunch restores what the successful save reported.
    launch();
    ASSERT_TRUE(Testing::restoredOrder(*service));
    EXPECT_THAT(Testing::restoredOrder(*service)->order, ElementsAreArray(order));

    // A discard the shell asks for removes the receipt, whatever saved it.
    ASSERT_TRUE(save());
    service->discardUpdateOrder();
    scheduler.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(receipt()));
}

} // namespace
