#include "SwitcherApp/ApplicationLaunch.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/interface/Color.h"
#include "platform/interface/Text.h"
#include "platform/interface/Window.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::AppleEvent;
using platform::fourCharCode;
using platform::Rect;
using platform::Window;
using SwitcherApp::isInteractiveLaunch;

AppleEvent event(const char* eventClass, const char* id,
                 std::optional<const char*> reason = std::nullopt, const char* keyword = "prdt") {
    AppleEvent e{fourCharCode(eventClass), fourCharCode(id), {}};
    if (reason) {
        e.parameters.push_back({fourCharCode(keyword), fourCharCode(*reason)});
    }
    return e;
}

TEST(LaunchClassification, OnlyAPersonsOpenOrReopenIsInteractive) {
    const struct {
        const char* name;
        std::optional<AppleEvent> event;
        bool byDefault;
        bool interactive;
    } cases[] = {
        {"no event at launch", std::nullopt, false, false},
        {"no event at reopen", std::nullopt, true, true},
        {"double-click in the Finder", event("aevt", "oapp"), false, true},
        {"reopen from the Dock", event("aevt", "rapp"), false, true},
        {"login item", event("aevt", "oapp", "lgit"), true, false},
        {"service item", event("aevt", "oapp", "svit"), true, false},
        {"login item reopening", event("aevt", "rapp", "lgit"), true, false},
        {"another launch reason", event("aevt", "oapp", "wxyz"), false, true},
        {"a reason under another keyword", event("aevt", "oapp", "lgit", "what"), false, true},
        {"open documents", event("aevt", "odoc"), true, false},
        {"another class", event("misc", "oapp"), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInteractiveLaunch(c.event, c.byDefault), c.interactive) << c.name;
    }
}

TEST(OwnWindows, TheFirstWindowThatCanBecomeKeyAndIsShownOrInTheDockComesFirst) {
    testsupport::SimDesk desk;
    auto& system = desk.host().interfaceObjects;
    platform::Application& app = system.application();
    struct Passive final : platform::Panel {
        using Panel::Panel;
        bool canBecomeKeyWindow() const override { return false; }
    };
    const auto make = [&](auto* kind) {
        using Kind = std::remove_pointer_t<decltype(kind)>;
        return std::make_shared<Kind>(system, Rect(0, 0, 10, 10), platform::titledWindowStyle,
                                      platform::BackingStore::buffered, false);
    };
    auto passive = make(static_cast<Passive*>(nullptr));
    auto hidden = make(static_cast<Window*>(nullptr));
    auto docked = make(static_cast<Window*>(nullptr));
    auto shown = make(static_cast<Window*>(nullptr));

    EXPECT_EQ(SwitcherApp::firstRestorableWindow(SwitcherApp::ownWindowCandidates(app)), nullptr);
    passive->orderFrontRegardless();
    docked->makeKeyAndOrderFront();
    docked->miniaturize();
    EXPECT_EQ(SwitcherApp::firstRestorableWindow(SwitcherApp::ownWindowCandidates(app)),
              docked.get())
        << "the panel cannot become key; the window in the Dock can come back";
    shown->makeKeyAndOrderFront();
    const auto candidates = SwitcherApp::ownWindowCandidates(app);
    // The key and main window, the two on screen front to back, then all four.
    EXPECT_EQ(candidates,
              (std::vector<Window*>{shown.get(), shown.get(), shown.get(), passive.get(),
                                    passive.get(), hidden.get(), docked.get(), shown.get()}));
    EXPECT_EQ(SwitcherApp::firstRestorableWindow(candidates), shown.get());
}

TEST(AboutPanel, TheCreditsCarryTheSentenceAndOnlyAPlainHostAsALink) {
    const auto bundle = [](std::optional<std::string> host) {
        platform::Bundle b;
        b.info = {{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "42"}};
        if (host) {
            b.info.emplace_back("TovalineAboutHost", *host);
        }
        return b;
    };
    auto options = SwitcherApp::aboutPanelOptions(bundle(std::nullopt), "Tovaline");
    EXPECT_EQ(options.applicationName, "Tovaline");
    EXPECT_EQ(options.applicationVersion, "1.0");
    EXPECT_EQ(options.version, "42");
    EXPECT_EQ(options.credits.string(), "Your windows never leave your Mac.");
    EXPECT_EQ(options.credits.alignment, platform::TextAlignment::center);
    ASSERT_EQ(options.credits.runs.size(), 1u);
    EXPECT_EQ(options.credits.runs[0].font.size, SwitcherApp::smallSystemFontSize);
    EXPECT_FALSE(options.credits.runs[0].link);

    options = SwitcherApp::aboutPanelOptions(bundle("tovaline.example"), "Tovaline");
    EXPECT_EQ(options.credits.string(), "Your windows never leave your Mac.\n\ntovaline.example");
    ASSERT_EQ(options.credits.runs.size(), 2u);
    const auto& link = options.credits.runs[1];
    EXPECT_EQ(link.link, "https://tovaline.example/");
    EXPECT_TRUE(link.underlined);
    EXPECT_EQ(link.color, platform::Color::system(platform::SystemColor::link));

    for (const char* host : {"", "evil.example/path", "user@host", "-bad.example", "a..b",
                             "host.example.", "javascript:alert(1)", "spa ce"}) {
        EXPECT_FALSE(SwitcherApp::aboutHost(bundle(std::string(host)))) << host;
    }
    EXPECT_EQ(SwitcherApp::aboutHost(bundle("Tovaline-1.example")), "Tovaline-1.example");

    // Missing versions are empty texts.
    options = SwitcherApp::aboutPanelOptions(platform::Bundle{}, "Tovaline");
    EXPECT_EQ(options.applicationVersion, "");
    EXPECT_EQ(options.version, "");
}

} // namespace
