// The application's updater: its decisions as tables, then the updater over the simulated update
// framework on the ManualScheduler, with a bundle and a feed in a temporary folder.

#include "SwitcherApp/BackgroundUpdater.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/interface/Application.h"
#include "platform/posix/JsonFile.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::PropertyDictionary;
using platform::PropertyValue;
using platform::TerminateReply;
using platform::UpdateError;
using platform::UpdateItem;
using SwitcherApp::AutomaticInstallConditions;
using SwitcherApp::BackgroundUpdater;
using SwitcherApp::UpdateMenuState;
using SwitcherApp::UpdateStatus;

constexpr double infinity = std::numeric_limits<double>::infinity();
// 32 bytes in base64.
const std::string validKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

PropertyDictionary configuredInfo() {
    namespace key = platform::updateSetting;
    return {{"CFBundleShortVersionString", "1.0"},
            {"CFBundleVersion", "1"},
            {std::string(key::feedURL), "https://updates.example.com/tovaline/feed.xml"},
            {std::string(key::publicKey), validKey},
            {std::string(key::automaticChecks), true},
            {std::string(key::automaticUpdates), true},
            {std::string(key::systemProfiling), false},
            {std::string(key::sendsProfileInfo), false},
            {std::string(key::verifiesBeforeExtraction), true}};
}

PropertyDictionary withSetting(std::string_view key, PropertyValue value) {
    PropertyDictionary info = configuredInfo();
    for (auto& [name, entry] : info) {
        if (name == key) {
            entry = std::move(value);
        }
    }
    return info;
}

PropertyDictionary withoutSetting(std::string_view key) {
    PropertyDictionary info = configuredInfo();
    std::erase_if(info, [&](const auto& entry) { return entry.first == key; });
    return info;
}

TEST(BackgroundUpdaterDecisions, UpdatesAreConfiguredOnlyByCompleteSettings) {
    namespace key = platform::updateSetting;
    EXPECT_TRUE(BackgroundUpdater::isConfigured(configuredInfo()));
    EXPECT_FALSE(BackgroundUpdater::isConfigured({}));
    for (const char* address :
         {"https://updates.example.com", "HTTPS://updates.example.com:8443/a?b=c",
          "https://[::1]/feed", "https://up%41tes.example.com/f%20eed"}) {
        EXPECT_TRUE(BackgroundUpdater::isConfigured(withSetting(key::feedURL, address))) << address;
    }
    for (const char* address :
         {"http://updates.example.com/feed", "https://user@updates.example.com/feed",
          "https://user:secret@updates.example.com/feed", "https://@updates.example.com/feed",
          "https://updates.example.com/feed#part", "https://updates.example.com/feed#",
          "https:///feed", "https://:443/feed", "https:updates.example.com/feed",
          "https://updates example.com/feed", "https://updates.example.com/fe ed",
          "https://updates.example.com/%zz", "https://updates.example.com:44a/feed",
          "https://[::1/feed", "updates.example.com/feed", ""}) {
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withSetting(key::feedURL, address)))
            << address;
    }
    // A key of 31 or 33 bytes, or not base64.
    for (const char* publicKey : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd=h8="}) {
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withSetting(key::publicKey, publicKey)))
            << publicKey;
    }
    // Every setting missing, of another type, or with the wrong value.
    for (const std::string_view setting :
         {key::feedURL, key::publicKey, key::automaticChecks, key::automaticUpdates,
          key::systemProfiling, key::sendsProfileInfo, key::verifiesBeforeExtraction}) {
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withoutSetting(setting))) << setting;
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withSetting(setting, 1))) << setting;
    }
    for (const std::string_view flag :
         {key::automaticChecks, key::automaticUpdates, key::verifiesBeforeExtraction}) {
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withSetting(flag, false))) << flag;
    }
    for (const std::string_view flag : {key::systemProfiling, key::sendsProfileInfo}) {
        EXPECT_FALSE(BackgroundUpdater::isConfigured(withSetting(flag, true))) << flag;
    }
}

PropertyValue itemProperties(std::optional<PropertyValue> own,
                             std::optional<PropertyValue> enclosure) {
    PropertyDictionary properties{{"title", "Tovaline"}};
    if (own) {
        properties.emplace_back("shortVersion", *own);
    }
    if (enclosure) {
        properties.emplace_back(
            "enclosure",
            PropertyDictionary{{"url", "https://example.com/a.zip"}, {"shortVersion", *enclosure}});
    }
    return properties;
}

TEST(BackgroundUpdaterDecisions, OnlyTheOneReleaseFamilyIsAccepted) {
    struct Case {
        std::optional<PropertyValue> own;
        std::optional<PropertyValue> enclosure;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"1.4.2", "1.4.2", true},         {"1.0", std::nullopt, true},
        {std::nullopt, "1.10", true},     {"1.0.0", std::nullopt, true},
        {"2.0", std::nullopt, false},     {"1.04", std::nullopt, false},
        {"1.", std::nullopt, false},      {"1", std::nullopt, false},
        {"1.2\n", std::nullopt, false},   {" 1.2", std::nullopt, false},
        {"1.2.3.4", std::nullopt, false}, {"11.2", std::nullopt, false},
        {"1.4.2", "1.4.3", false},        {"1.4.2", 1.4, false},
        {12, std::nullopt, false},        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackgroundUpdater::isInReleaseFamily(itemProperties(c.own, c.enclosure)),
                  c.accepted)
            << (c.own && c.own->string() ? *c.own->string() : "-") << " / "
            << (c.enclosure && c.enclosure->string() ? *c.enclosure->string() : "-");
    }
    // An enclosure that is not a dictionary has no version to offer.
    EXPECT_FALSE(BackgroundUpdater::isInReleaseFamily(PropertyDictionary{{"enclosure", "1.2"}}));
    const UpdateItem outside{"3", false, itemProperties("2.0", std::nullopt)};
    const auto error = BackgroundUpdater::checkReleaseFamily(outside);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "app.tovaline.updates");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->description, "This update is outside the Tovaline 1.x release family.");
    EXPECT_FALSE(BackgroundUpdater::checkReleaseFamily(
        UpdateItem{"2", false, itemProperties("1.1", std::nullopt)}));
}

UpdateItem item(std::string version, std::string shortVersion, bool delta = false,
                std::string title = "") {
    return UpdateItem{
        std::move(version), delta,
        PropertyDictionary{{"title", std::move(title)}, {"shortVersion", std::move(shortVersion)}}};
}

TEST(BackgroundUpdaterDecisions, TheBestItemIsTheNewestFullUpdateOfTheFamily) {
    struct Case {
        std::vector<UpdateItem> items;
        std::optional<std::string> best; // its title
    };
    const std::vector<Case> cases = {
        {{item("1.2", "1.2", false, "a"), item("1.10", "1.10", false, "b")}, "b"},
        {{item("1.10", "1.10", false, "a"), item("1.2", "1.2", false, "b")}, "a"},
        {{item("3", "1.3", false, "a"), item("4", "1.4", true, "b")}, "a"},
        {{item("5", "1.5", false, "a"), item("5", "1.5", false, "b")}, "a"},
        {{item("9", "2.0", false, "a"), item("3", "1.3", false, "b")}, "b"},
        {{item("9", "2.0"), item("4", "1.4", true)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto best = BackgroundUpdater::bestItem(cases[i].items);
        ASSERT_EQ(best.has_value(), cases[i].best.has_value()) << "case " << i;
        if (best) {
            EXPECT_EQ(*best->properties.find("title")->string(), *cases[i].best) << "case " << i;
        }
    }
}

TEST(BackgroundUpdaterDecisions, AnAutomaticInstallNeedsAnIdleActiveSessionAndNothingInUse) {
    const AutomaticInstallConditions quiet{.sessionActive = true};
    EXPECT_TRUE(BackgroundUpdater::automaticInstallAllowed(quiet, 300, 60));
    EXPECT_TRUE(BackgroundUpdater::automaticInstallAllowed(quiet, 1e9, 1e9));
    struct Times {
        double idle;
        double sinceSettle;
    };
    for (const Times t :
         {Times{299.9, 60}, Times{200, 1000}, Times{300, 59.9}, Times{std::nan(""), 100},
          Times{infinity, 100}, Times{400, infinity}, Times{-infinity, 100}}) {
        EXPECT_FALSE(BackgroundUpdater::automaticInstallAllowed(quiet, t.idle, t.sinceSettle))
            << t.idle << " " << t.sinceSettle;
    }
    // Each condition alone blocks it.
    std::vector<AutomaticInstallConditions> blocked(7, quiet);
    blocked[0].sessionActive = false;
    blocked[1].modifierHeld = true;
    blocked[2].mouseButtonDown = true;
    blocked[3].fullScreen = true;
    blocked[4].ownWindowVisible = true;
    blocked[5].secureInput = true;
    blocked[6].busy = true;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
        EXPECT_FALSE(BackgroundUpdater::automaticInstallAllowed(blocked[i], 1000, 1000))
            << "condition " << i;
    }
}

// MARK: The updater over the simulated framework

// A person's answer to terminate requests: the reply given at once, and the requests heard.
struct TerminationAnswers final : platform::ApplicationDelegate {
    void applicationDidFinishLaunching() override {}
    bool applicationShouldHandleReopen(bool) override { return true; }
    TerminateReply applicationShouldTerminate(const void*) override {
        ++requests;
        if (onRequest) {
            onRequest();
        }
        return reply;
    }
    TerminateReply reply = TerminateReply::later;
    std::function<void()> onRequest;
    int requests = 0;
};

struct UpdaterWorld : testsupport::TempFolderTest {
    void SetUp() override {
        TempFolderTest::SetUp();
        std::filesystem::create_directories(bundleFolder());
    }
    void TearDown() override {
        updates.reset();
        sim.reset();
        TempFolderTest::TearDown();
    }

    std::filesystem::path bundleFolder() const { return path("Tovaline.app"); }
    std::filesystem::path feedFile() const { return path("sim") / "update-feed.json"; }

    void writeInfo(const PropertyDictionary& info) {
        testsupport::writeFile(bundleFolder() / "Info.json",
                               platform::sim::propertyToJSON(info).dump(2));
    }
    // The information file as it is on disk now.
    nlohmann::ordered_json info() const {
        return platform::posix::readJSONFile(bundleFolder() / "Info.json", 1 << 20)
            .value_or(nullptr);
    }
    void writeFeed(const std::string& text) { testsupport::writeFile(feedFile(), text); }

    // Builds the host over the bundle as it is now, and the updater over it, recording every
    // state it shows.
    void make() {
        updates.reset();
        platform::sim::SceneBuilder builder;
        builder.display();
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop,
                                                       platform::sim::loadBundle(bundleFolder()));
        application().setDelegate(answers);
        updates = std::make_unique<BackgroundUpdater>(sim->host(), sim->host().bundle,
                                                      [this] { return scheduler.now(); });
        updates->onChange = [this](UpdateMenuState state) { states.push_back(state); };
        updates->onCancelledRelaunch = [this] { ++cancelledRelaunches; };
    }
    // Makes the updater with the standard settings and `feed`, starts it and lets it check.
    void startWith(const std::string& feed) {
        writeInfo(configuredInfo());
        writeFeed(feed);
        make();
        updates->start();
        scheduler.runUntilIdle();
    }
    platform::Application& application() { return sim->interfaceObjects().application(); }
    UpdateMenuState state() const { return updates->menuState; }

    platform::ManualScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<TerminationAnswers> answers = std::make_shared<TerminationAnswers>();
    std::unique_ptr<BackgroundUpdater> updates;
    std::vector<UpdateMenuState> states;
    int cancelledRelaunches = 0;
    platform::LogCapture logs;
};

const std::string newerFeed = R"({"items": [
    {"version": "2", "shortVersion": "1.1", "enclosure": {"shortVersion": "1.1"}},
    {"version": "3", "shortVersion": "1.2", "delta": true}]})";

TEST_F(UpdaterWorld, WithoutCompleteSettingsNothingStarts) {
    writeInfo(withSetting(platform::updateSetting::feedURL, "http://updates.example.com"));
    writeFeed(newerFeed);
    make();
    updates->start();
    scheduler.runUntilIdle();
    EXPECT_FALSE(updates->updater);
    EXPECT_EQ(state(), UpdateMenuState{});
    EXPECT_TRUE(states.empty());
}

TEST_F(UpdaterWorld, ANewerItemIsDownloadedAndOfferedForInstallOnQuit) {
    startWith(newerFeed);
    ASSERT_TRUE(updates->updater);
    EXPECT_EQ(updates->updater->userAgent(), "Tovaline/1.0");
    EXPECT_FALSE(updates->updater->sendsSystemProfile());
    const std::vector<UpdateMenuState> expected = {{UpdateStatus::notChecked, false},
                                                   {UpdateStatus::checking, false},
                                                   {UpdateStatus::preparing, false},
                                                   {UpdateStatus::ready, true}};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(updates->installationOnQuit);
    EXPECT_EQ(updates->automaticInstallAfter, scheduler.now() + 60);
    EXPECT_FALSE(updates->automaticInstallDue());
    scheduler.advance(59.9);
    EXPECT_FALSE(updates->automaticInstallDue());
    scheduler.advance(0.1);
    EXPECT_TRUE(updates->automaticInstallDue());
    // A second start changes nothing.
    updates->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(states.size(), expected.size());
}

TEST_F(UpdaterWorld, ChecksEndAsTheFeedDecides) {
    struct Case {
        const char* name;
        std::optional<std::string> feed; // none: no feed file
        UpdateStatus status;
        bool logged = false;
    };
    const std::vector<Case> cases = {
        {"no feed", std::nullopt, UpdateStatus::checkFailed, true},
        {"not JSON", "{\"items\": [", UpdateStatus::checkFailed, true},
        {"no items", "{}", UpdateStatus::checkFailed, true},
        {"an item without version", R"({"items": [{"shortVersion": "1.1"}]})",
         UpdateStatus::checkFailed, true},
        {"an unknown knob", R"({"items": [], "checkFail": true})", UpdateStatus::checkFailed, true},
        {"the check fails", R"({"items": [], "checkFails": true})", UpdateStatus::checkFailed},
        {"the download fails",
         R"({"items": [{"version": "2", "shortVersion": "1.1"}], "downloadFails": true})",
         UpdateStatus::failed},
        {"the running build is the newest",
         R"({"items": [{"version": "1", "shortVersion": "1.0"}]})", UpdateStatus::upToDate},
        {"the running build is newer", R"({"items": [{"version": "0.9", "shortVersion": "1.0"}]})",
         UpdateStatus::upToDate},
        {"only another family", R"({"items": [{"version": "9", "shortVersion": "2.0"}]})",
         UpdateStatus::unavailable},
        {"only a delta", R"({"items": [{"version": "2", "shortVersion": "1.1", "delta": true}]})",
         UpdateStatus::unavailable},
        {"no items at all", R"({"items": []})", UpdateStatus::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(feedFile());
        logs.clear();
        states.clear();
        if (c.feed) {
            writeFeed(*c.feed);
        }
        writeInfo(configuredInfo());
        make();
        updates->start();
        scheduler.runUntilIdle();
        EXPECT_EQ(state(), (UpdateMenuState{c.status, false}));
        EXPECT_EQ(states.at(1).status, UpdateStatus::checking);
        EXPECT_EQ(!logs.texts(platform::LogCategory::diagnostics).empty(), c.logged);
        EXPECT_FALSE(updates->installationOnQuit);
    }
}

TEST_F(UpdaterWorld, APermissionRequestIsAnsweredWithoutAutomaticChecks) {
    startWith(R"({"items": [{"version": "2", "shortVersion": "1.1"}], "asksPermission": true})");
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::checkFailed, false}));
    scheduler.advance(3600);
    // No check followed.
    EXPECT_EQ(states.back(), (UpdateMenuState{UpdateStatus::checkFailed, false}));
    EXPECT_EQ(
        std::count(states.begin(), states.end(), UpdateMenuState{UpdateStatus::checking, false}),
        0);
}

TEST_F(UpdaterWorld, AnInstallThatTerminatesRewritesTheBundleAndAsksForTheRelaunch) {
    startWith(newerFeed);
    updates->install();
    EXPECT_TRUE(updates->isRelaunching);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::installing, false}));
    scheduler.runUntilIdle();
    EXPECT_EQ(answers->requests, 1);
    ASSERT_TRUE(application().isTerminationOutstanding());
    EXPECT_EQ(info()["CFBundleVersion"], "1");
    application().replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(application().isTerminated());
    EXPECT_EQ(info()["CFBundleVersion"], "2");
    EXPECT_EQ(info()["CFBundleShortVersionString"], "1.1");
    // The rest of the information file stays.
    EXPECT_EQ(info()[std::string(platform::updateSetting::publicKey)], validKey);
    EXPECT_TRUE(sim->updater().relaunchRequested());
}

TEST_F(UpdaterWorld, AnOrdinaryQuitInstallsTheWaitingUpdateWithoutARelaunch) {
    startWith(newerFeed);
    answers->reply = TerminateReply::now;
    application().terminate(nullptr);
    EXPECT_EQ(info()["CFBundleShortVersionString"], "1.1");
    EXPECT_FALSE(sim->updater().relaunchRequested());
}

TEST_F(UpdaterWorld, ARefusedInstallGoesBackToReadyAndCanBeRetried) {
    // Refused at once (an automatic install that is not allowed now), or answered later with
    // false (a user install whose termination was cancelled).
    for (const TerminateReply reply : {TerminateReply::cancel, TerminateReply::later}) {
        SCOPED_TRACE(static_cast<int>(reply));
        answers->reply = reply;
        startWith(newerFeed);
        const double offered = scheduler.now();
        scheduler.advance(100);
        updates->install();
        scheduler.runUntilIdle();
        application().replyToApplicationShouldTerminate(false);
        scheduler.runUntilIdle();
        EXPECT_FALSE(application().isTerminated());
        // Neither relaunching nor requested: the next ordinary quit is an ordinary one.
        EXPECT_FALSE(updates->isRelaunching);
        EXPECT_FALSE(updates->installRequested);
        EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::ready, true}));
        EXPECT_TRUE(updates->automaticInstallationDeferred);
        EXPECT_EQ(updates->automaticInstallAfter, offered + 100 + 300);
        EXPECT_EQ(info()["CFBundleVersion"], "1");
        // The retry asks again, and this time the application terminates.
        answers->reply = TerminateReply::now;
        const int before = answers->requests;
        updates->install();
        scheduler.runUntilIdle();
        EXPECT_EQ(answers->requests, before + 1);
        EXPECT_TRUE(application().isTerminated());
        EXPECT_EQ(info()["CFBundleVersion"], "2");
        EXPECT_TRUE(sim->updater().relaunchRequested());
        writeInfo(configuredInfo());
        states.clear();
    }
}

TEST_F(UpdaterWorld, ADeferredAutomaticInstallWaitsFiveMinutes) {
    startWith(newerFeed);
    scheduler.advance(60);
    ASSERT_TRUE(updates->automaticInstallDue());
    // The delegate's automatic rule starts it; asked to terminate, the application finds it no
    // longer allowed and puts it off.
    answers->reply = TerminateReply::cancel;
    answers->onRequest = [this] { updates->deferAutomaticInstall(); };
    updates->automaticInstallationRequested = true;
    updates->install();
    EXPECT_TRUE(updates->isRelaunching);
    EXPECT_FALSE(updates->automaticInstallDue());
    scheduler.runUntilIdle();
    EXPECT_EQ(answers->requests, 1);
    EXPECT_FALSE(updates->isRelaunching);
    EXPECT_FALSE(updates->installRequested);
    EXPECT_FALSE(updates->automaticInstallationRequested);
    EXPECT_TRUE(updates->automaticInstallationDeferred);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::ready, true}));
    scheduler.advance(299.9);
    EXPECT_FALSE(updates->automaticInstallDue());
    scheduler.advance(0.1);
    EXPECT_TRUE(updates->automaticInstallDue());
    // Without a running automatic install there is nothing to defer.
    const double after = updates->automaticInstallAfter;
    updates->deferAutomaticInstall();
    EXPECT_EQ(updates->automaticInstallAfter, after);
}

TEST_F(UpdaterWorld, AFailureMapsTheStatusAndCancelsARelaunchUnderWay) {
    writeInfo(configuredInfo());
    make();
    const UpdateError error{"UpdateFramework", 5000000000, "broken"};
    struct Case {
        UpdateStatus before;
        UpdateStatus after;
    };
    for (const Case c : {Case{UpdateStatus::preparing, UpdateStatus::failed},
                         Case{UpdateStatus::available, UpdateStatus::failed},
                         Case{UpdateStatus::ready, UpdateStatus::failed},
                         Case{UpdateStatus::installing, UpdateStatus::failed},
                         Case{UpdateStatus::failed, UpdateStatus::failed},
                         Case{UpdateStatus::upToDate, UpdateStatus::checkFailed},
                         Case{UpdateStatus::unavailable, UpdateStatus::checkFailed},
                         Case{UpdateStatus::unconfigured, UpdateStatus::checkFailed},
                         Case{UpdateStatus::notChecked, UpdateStatus::checkFailed},
                         Case{UpdateStatus::checking, UpdateStatus::checkFailed},
                         Case{UpdateStatus::checkFailed, UpdateStatus::checkFailed}}) {
        updates->setStatus(c.before, [] {});
        updates->installRequested = updates->installationOnQuit = true;
        updates->updateFailed(error);
        EXPECT_EQ(state(), (UpdateMenuState{c.after, false})) << static_cast<int>(c.before);
        EXPECT_FALSE(updates->installRequested);
        EXPECT_FALSE(updates->installationOnQuit);
    }
    EXPECT_EQ(cancelledRelaunches, 0);
    updates->isRelaunching = true;
    updates->didAbortWithError(error);
    EXPECT_FALSE(updates->isRelaunching);
    EXPECT_EQ(cancelledRelaunches, 1);
    // The abort that follows "no update" changes nothing.
    updates->setStatus(UpdateStatus::upToDate, nullptr);
    updates->didAbortWithError(UpdateError{"UpdateFramework", platform::noUpdateErrorCode, ""});
    EXPECT_EQ(state().status, UpdateStatus::upToDate);
}

TEST_F(UpdaterWorld, TheUserDriverCallsShowTheirStates) {
    writeInfo(configuredInfo());
    make();
    int installs = 0;
    auto reply = [&](platform::UpdateChoice choice) {
        installs += choice == platform::UpdateChoice::install ? 1 : 0;
    };
    updates->showUpdateFound(item("2", "1.1"), platform::UpdateStage::downloaded, reply);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::available, true}));
    updates->showUpdateFound(item("2", "1.1"), platform::UpdateStage::installing, reply);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::ready, true}));
    // An install from "available" prepares; the framework then reports it ready and, since the
    // install was asked for, it runs at once.
    updates->showUpdateFound(item("2", "1.1"), platform::UpdateStage::notDownloaded, reply);
    updates->install();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::preparing, false}));
    updates->showReadyToInstallAndRelaunch(reply);
    EXPECT_EQ(installs, 2);
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::installing, false}));
    updates->showInstallingUpdate(true, [] {});
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::installing, false}));
    // The install finished: the application is the new one and nothing is pending.
    int acknowledged = 0;
    updates->isRelaunching = updates->installationOnQuit = true;
    updates->showUpdateInstalledAndRelaunched(true, [&] { ++acknowledged; });
    EXPECT_EQ(state(), (UpdateMenuState{UpdateStatus::notChecked, false}));
    EXPECT_FALSE(updates->isRelaunching || updates->installationOnQuit ||
                 updates->installRequested);
    updates->showUserInitiatedUpdateCheck([] {});
    EXPECT_EQ(state().status, UpdateStatus::checking);
    updates->showDownloadInitiated([] {});
    EXPECT_EQ(state().status, UpdateStatus::preparing);
    updates->showUpdaterError(UpdateError{"UpdateFramework", 2001, "lost"},
                              [&] { ++acknowledged; });
    EXPECT_EQ(state().status, UpdateStatus::failed);
    UpdateError none{"UpdateFramework", platform::noUpdateErrorCode, "none"};
    none.noUpdateReason = platform::noUpdateReason::onLatestVersion;
    none.latestItem = item("1", "1.0");
    updates->showUpdateNotFound(none, [&] { ++acknowledged; });
    EXPECT_EQ(state().status, UpdateStatus::upToDate);
    EXPECT_EQ(acknowledged, 3);
    // A dismissal keeps a final status and clears the others.
    updates->dismissUpdateInstallation();
    EXPECT_EQ(state().status, UpdateStatus::upToDate);
    updates->showExtractionStarted();
    updates->dismissUpdateInstallation();
    EXPECT_EQ(state().status, UpdateStatus::notChecked);
}

TEST_F(UpdaterWorld, StatusesWithoutADownloadedUpdateDropTheAutomaticInstall) {
    startWith(newerFeed);
    ASSERT_TRUE(updates->automaticInstallAction);
    const std::size_t shown = states.size();
    // The same state again is not shown again.
    updates->setStatus(UpdateStatus::ready, updates->automaticInstallAction);
    EXPECT_EQ(states.size(), shown);
    updates->setStatus(UpdateStatus::installing, nullptr);
    EXPECT_TRUE(updates->automaticInstallAction);
    updates->automaticInstallationDeferred = updates->automaticInstallationRequested = true;
    updates->setStatus(UpdateStatus::preparing, nullptr);
    EXPECT_FALSE(updates->automaticInstallAction);
    EXPECT_EQ(updates->automaticInstallAfter, infinity);
    EXPECT_FALSE(updates->automaticInstallationDeferred || updates->automaticInstallationRequested);
    EXPECT_EQ(states.size(), shown + 2);
}

} // namespace
