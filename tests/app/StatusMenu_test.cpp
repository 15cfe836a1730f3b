/*
 * Tests for a status bar menu with rows for two permissions and the login item, a hidden status
 * line, a version item that can start an update, and About and Quit. Row states come from
 * readStatus, which runs when the menu is built and on every opening. The version item reads
 * readUpdate. Every way of choosing a row closes the menu and then calls openSettings with that
 * row's destination. Further tests cover how rows draw in each state, the status item button with
 * and without its image, and the settings address for each destination.
 */
#include "SwitcherApp/StatusMenu.h"
#include "platform/interface/Color.h"
#include "platform/interface/Menu.h"
#include "platform/interface/StatusItem.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"
#include "platform/sim/DesktopMenus.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::LoginItemStatus;
using platform::Point;
using platform::sim::EventKind;
using SwitcherApp::AdministrativeStatus;
using SwitcherApp::SettingsDestination;
using SwitcherApp::StatusMenu;
using SwitcherApp::StatusMenuRow;
using SwitcherApp::UpdateMenuState;
using SwitcherApp::UpdateStatus;

// The menu built as the delegate builds it, with callbacks that answer what the test sets and
// remember what they were asked.
struct MenuWorld : testsupport::SimDesk {
    // readStatus counts its calls, and runUpdate records itself and switches the update state to
    // installing. openSettings records the destination's integer value, which lets the choice
    // tests tell the rows apart.
    MenuWorld() {
        menu = StatusMenu::make(
            host(), "1.0", "Tovaline",
            {.readUpdate = [this] { return update; },
             .runUpdate =
                 [this] { calls.push_back("update"), update = {UpdateStatus::installing}; },
             .readStatus = [this] { return ++statusReads, status; },
             .openSettings =
                 [this](SettingsDestination d) {
                     calls.push_back("settings " + std::to_string(static_cast<int>(d)));
                 },
             .about = [this] { calls.push_back("about"); },
             .quit = [this] { calls.push_back("quit"); }});
        // The status item is made after the menu and bound to it.
        item = StatusMenu::makeStatusItem(host().interfaceObjects, "Tovaline", *menu);
    }
    platform::sim::SimMenus& person() { return sim->menus(); }
    // Each permission item's view is a StatusMenuRow. A reference dynamic_cast throws bad_cast if
    // it is not.
    StatusMenuRow& row(SwitcherApp::StatusMenuItem& item) {
        return dynamic_cast<StatusMenuRow&>(*item.view());
    }

    // Initially accessibility is allowed, screen recording is not, and the login item awaits
    // approval.
    AdministrativeStatus status{true, false, LoginItemStatus::requiresApproval};
    UpdateMenuState update{};
    int statusReads = 0;
    std::vector<std::string> calls;
    std::shared_ptr<StatusMenu> menu;
    std::shared_ptr<platform::StatusItem> item;
};

TEST(StatusMenuItems, TheMenuShowsItsItemsInOrderAndTheStatusItemItsInitial) {
    MenuWorld world;
    ASSERT_TRUE(world.person().open());
    EXPECT_TRUE(world.menu->isOpen());
    // The opened-menu event lists one line per item: rows by their accessibility label, separators
    // as ---, and the version item marked disabled.
    EXPECT_EQ(world.details(EventKind::menuOpened).back(),
              "menu:\n"
              "  About Tovaline\n"
              "  ---\n"
              "  Permissions & Startup\n"
              "  Accessibility. Allowed. Open System Settings.\n"
              "  Screen Recording. Not allowed. Open System Settings.\n"
              "  Launch at Login. Not enabled. Allow Tovaline in Login Items. Open System "
              "Settings.\n"
              "  ---\n"
              "  Version 1.0 (disabled)\n"
              "  ---\n"
              "  Quit Tovaline");
    EXPECT_EQ(world.statusReads, 2) << "built, then opened: each refreshes the rows";
    world.person().close();
    EXPECT_FALSE(world.menu->isOpen());

    const auto& items = world.menu->menu()->items();
    EXPECT_FALSE(world.menu->menu()->autoenablesItems());
    EXPECT_EQ(items.back()->keyEquivalent(), "q");
    // Tags 1, 2 and 3 lead to destinations 0, 1 and 2 in the choice test below.
    EXPECT_EQ(world.menu->accessibility().tag(), 1);
    EXPECT_EQ(world.menu->screenRecording().tag(), 2);
    EXPECT_EQ(world.menu->loginItems().tag(), 3);
    EXPECT_EQ(world.row(world.menu->loginItems()).title(), "Launch at Login");
    EXPECT_EQ(world.menu->loginItems().toolTip(),
              "Not enabled. Allow Tovaline in Login Items. Open System Settings.");
    EXPECT_EQ(world.row(world.menu->accessibility()).toolTip(),
              "Accessibility. Allowed. Open System Settings.");
    EXPECT_TRUE(world.row(world.menu->accessibility()).statusEnabled());
    EXPECT_FALSE(world.row(world.menu->screenRecording()).statusEnabled());
    EXPECT_FALSE(world.row(world.menu->loginItems()).statusEnabled());
    // The item carries the label, and the row view is not an accessibility element itself.
    EXPECT_FALSE(world.row(world.menu->accessibility()).isAccessibilityElement());

    // No status image ships: the button shows the name's first letter.
    const auto& button = world.item->button();
    // Without an image, the button title is the first character of the name.
    EXPECT_EQ(button.title, "T");
    EXPECT_FALSE(button.image);
    EXPECT_EQ(button.toolTip, "Tovaline");
    EXPECT_EQ(button.accessibilityLabel, "Tovaline");
    EXPECT_EQ(world.item->length(), platform::StatusItem::variableLength);
    world.sim->interfaceObjects().addImage("TovalineStatusTemplate");
    // Once the template image exists, a new status item shows it at 18 by 18, as a template, with
    // an empty title.
    const auto withImage =
        StatusMenu::makeStatusItem(world.host().interfaceObjects, "Tovaline", *world.menu);
    ASSERT_TRUE(withImage->button().image);
    EXPECT_EQ(withImage->button().image->size, (SwitcherCore::Size{18, 18}));
    EXPECT_TRUE(withImage->button().imageIsTemplate);
    EXPECT_TRUE(withImage->button().title.empty());
}

TEST(StatusMenuItems, RowsTellTheLoginItemAndThePermissionsAsTheyAreWhenTheMenuOpens) {
    const struct {
        LoginItemStatus login;
        bool enabled;
        const char* text;
    } cases[] = {
        {LoginItemStatus::notRegistered, false, "Not enabled. Add Tovaline under Open at Login."},
        {LoginItemStatus::enabled, true, "Enabled."},
        {LoginItemStatus::requiresApproval, false, "Not enabled. Allow Tovaline in Login Items."},
        {LoginItemStatus::notFound, false, "Status unavailable."},
    };
    // One world is reused, and each opening rereads the status, so the rows follow each case.
    MenuWorld world;
    for (const auto& c : cases) {
        // Every case has accessibility denied and screen recording allowed.
        world.status = {false, true, c.login};
        world.person().open();
        world.person().close();
        auto& login = world.menu->loginItems();
        EXPECT_EQ(login.accessibilityLabel(),
                  "Launch at Login. " + std::string(c.text) + " Open System Settings.");
        EXPECT_EQ(world.row(login).statusEnabled(), c.enabled) << c.text;
        EXPECT_EQ(world.menu->accessibility().accessibilityLabel(),
                  "Accessibility. Not allowed. Open System Settings.");
        EXPECT_TRUE(world.row(world.menu->screenRecording()).statusEnabled());
    }
}

TEST(StatusMenuItems, TheStatusLineShowsATextAndHidesForNoneOrReady) {
    MenuWorld world;
    auto& line = world.menu->statusLine();
    EXPECT_TRUE(line.isHidden());
    // The status line is never enabled; it only shows text.
    EXPECT_FALSE(line.isEnabled());
    const struct {
        const char* text;
        bool shown;
    } cases[] = {
        {"Accessibility permission required", true},
        {"Accessibility permission required", true},
        {"Ready", false},
        {"Could not open System Settings", true},
        {"", false},
    };
    // The second case repeats the first so that no change is posted. Both "Ready" and the empty
    // text hide the line and clear its title.
    for (const auto& c : cases) {
        world.menu->showStatus(c.text);
        EXPECT_EQ(line.isHidden(), !c.shown) << c.text;
        EXPECT_EQ(line.title(), c.shown ? c.text : "") << c.text;
    }
    // What the printer shows: each change once.
    EXPECT_EQ(world.details(EventKind::menuItemChanged),
              (std::vector<std::string>{"status: Accessibility permission required", "status:",
                                        "status: Could not open System Settings", "status:"}));
}

TEST(StatusMenuItems, TheVersionItemOffersAnUpdateOnlyWhenOneCanBeInstalled) {
    const struct {
        UpdateMenuState state;
        const char* title;
        bool enabled;
        std::optional<std::string> toolTip;
        std::string label;
    } cases[] = {
        {{UpdateStatus::unconfigured, false},
         "Version 1.0",
         false,
         "Updates are not configured in this development build.",
         "Version 1.0"},
        {{UpdateStatus::upToDate, false}, "Version 1.0", false, std::nullopt, "Version 1.0"},
        {{UpdateStatus::checkFailed, false},
         "Version 1.0 \u2014 Update check failed",
         false,
         std::nullopt,
         "Version 1.0 \u2014 Update check failed"},
        {{UpdateStatus::failed, false},
         "Version 1.0 \u2014 Update failed",
         false,
         std::nullopt,
         "Version 1.0 \u2014 Update failed"},
        {{UpdateStatus::ready, true},
         "Version 1.0",
         true,
         "Restart Tovaline to finish the prepared update.",
         "Version 1.0. Update Tovaline"},
        {{UpdateStatus::available, true},
         "Version 1.0",
         true,
         "Update and restart Tovaline.",
         "Version 1.0. Update Tovaline"},
    };
    MenuWorld world;
    auto& version = world.menu->versionItem();
    // Only ready and available enable the item, give it an action and an "Update" badge, and add
    // the update phrase to its label.
    for (const auto& c : cases) {
        world.update = c.state;
        // updateVersionItem rereads the state through readUpdate.
        world.menu->updateVersionItem();
        EXPECT_EQ(version.title(), c.title);
        EXPECT_EQ(version.isEnabled(), c.enabled) << c.title;
        EXPECT_EQ(version.hasAction(), c.enabled) << c.title;
        EXPECT_EQ(version.badge(), c.enabled ? std::optional<std::string>("Update") : std::nullopt);
        EXPECT_EQ(version.toolTip(), c.toolTip) << c.title;
        EXPECT_EQ(version.accessibilityLabel(), c.label);
    }
    // Choosing it starts the update and shows the state that follows at once.
    world.person().open();
    // The last case left the update available. Choosing the item runs the update, which switches
    // the state to installing, and the item at once loses its badge and is disabled.
    ASSERT_TRUE(world.person().choose("Version 1.0"));
    // The choice reaches the callback only through the scheduler, so the queue is drained before
    // checking calls.
    world.scheduler.runUntilIdle();
    EXPECT_EQ(world.calls, std::vector<std::string>{"update"});
    EXPECT_FALSE(version.badge());
    EXPECT_FALSE(version.isEnabled());
}

TEST(StatusMenuChoices, EveryWayOfChoosingARowOpensItsSettingsAndClosesTheMenu) {
    MenuWorld world;
    auto& person = world.person();
    const Point inside{100, 10};
    // The menu must be closed at once. The callback arrives only after the scheduler drains, and
    // calls is then cleared for the next way.
    const auto opened = [&](const std::string& what) {
        EXPECT_FALSE(world.menu->isOpen()) << what;
        world.scheduler.runUntilIdle();
        EXPECT_EQ(world.calls, std::vector<std::string>{what});
        world.calls.clear();
    };

    // A click on a row.
    person.open();
    // Pointing inside a row marks it hovered, and a press and release there chooses it.
    ASSERT_TRUE(person.pointAt("Screen Recording", inside));
    EXPECT_TRUE(world.row(world.menu->screenRecording()).hovered());
    person.mouseDown();
    person.mouseUp();
    opened("settings 1");

    // Return on the highlighted row; the keyboard highlight clears the pointer's marks.
    person.open();
    person.pointAt("Accessibility", inside);
    EXPECT_TRUE(world.row(world.menu->accessibility()).hovered());
    // The keyboard highlight moves to the login row and clears the pointer's hover mark on
    // accessibility.
    person.highlight("Launch at Login");
    EXPECT_FALSE(world.row(world.menu->accessibility()).hovered());
    EXPECT_TRUE(world.row(world.menu->loginItems()).isHighlighted());
    person.pressReturn();
    opened("settings 2");

    // An assistive application's press.
    person.open();
    // An assistive press succeeds only while the item is enabled.
    EXPECT_TRUE(world.menu->accessibility().accessibilityPerformPress());
    opened("settings 0");
    world.menu->accessibility().setEnabled(false);
    EXPECT_FALSE(world.menu->accessibility().accessibilityPerformPress());
    world.menu->accessibility().setEnabled(true);

    // Chosen by its title, as a script does.
    person.open();
    person.choose("Accessibility");
    opened("settings 0");

    // Dragging out of the row before letting go chooses nothing; the menu stays open.
    person.open();
    person.pointAt("Accessibility", inside);
    person.mouseDown();
    // Dragging out of the row clears its hover, so the release outside chooses nothing.
    person.dragTo({100, 500});
    EXPECT_FALSE(world.row(world.menu->accessibility()).hovered());
    person.mouseUp();
    world.scheduler.runUntilIdle();
    EXPECT_TRUE(world.menu->isOpen());
    EXPECT_TRUE(world.calls.empty());
    person.close();

    // A sender with another tag does nothing; About and Quit reach their callbacks.
    platform::MenuItem stray("Stray");
    stray.setTag(7);
    // Tag 7 matches no row, so the only calls recorded are about and quit.
    world.menu->openSettingsItem(stray);
    person.open();
    person.choose("About Tovaline");
    person.open();
    person.choose("Quit Tovaline");
    world.scheduler.runUntilIdle();
    EXPECT_EQ(world.calls, (std::vector<std::string>{"about", "quit"}));
}

TEST(StatusMenuRows, ARowDrawsItsTitleAndACheckOrACrossMarkedWhenHighlighted) {
    struct Recorder final : platform::GraphicsContext {
        void fillRoundedRect(platform::Rect rect, double, const platform::Color& color) override {
            fills.push_back({rect, color});
        }
        void strokeRoundedRect(platform::Rect, double, const platform::Color&, double) override {}
        void drawText(std::string_view text, platform::Rect, const platform::Font&,
                      const platform::Color& color, platform::TextAlignment) override {
            texts.emplace_back(std::string(text), color);
        }
        std::vector<std::pair<platform::Rect, platform::Color>> fills;
        std::vector<std::pair<std::string, platform::Color>> texts;
    };
    using platform::Color;
    using platform::SystemColor;
    MenuWorld world;
    auto& row = world.row(world.menu->accessibility());
    // The menu font of 13 points takes 15.6 points a line: 26 points high.
    EXPECT_EQ(row.frame(), platform::Rect(0, 0, platform::Menu::minimumWidth, 26));

    Recorder plain;
    row.draw(plain);
    // An unhighlighted row draws no fill, only its title and its mark.
    EXPECT_TRUE(plain.fills.empty());
    ASSERT_EQ(plain.texts.size(), 2u);
    EXPECT_EQ(plain.texts[0],
              std::make_pair(std::string("Accessibility"), Color::system(SystemColor::label)));
    // The check mark is green blended 25 percent toward the label colour.
    const Color green =
        *Color::system(SystemColor::systemGreen).blended(0.25, Color::system(SystemColor::label));
    EXPECT_EQ(plain.texts[1], std::make_pair(std::string("\u2713"), green));

    row.mouseEntered();
    Recorder marked;
    world.row(world.menu->screenRecording()).setHovered(true);
    // A hovered row fills a highlight 5 points in from the left edge, 210 wide and 26 high. Its
    // mark badge is 20 by 20 at y 3, centred in the 26-point height.
    world.row(world.menu->screenRecording()).draw(marked);
    ASSERT_EQ(marked.fills.size(), 2u);
    EXPECT_EQ(marked.fills[0].first, platform::Rect(5, 0, 210, 26));
    EXPECT_EQ(marked.fills[0].second, Color::system(SystemColor::selectedContentBackground));
    EXPECT_EQ(marked.fills[1].first, platform::Rect(185, 3, 20, 20));
    EXPECT_EQ(marked.texts[0].second, Color::system(SystemColor::selectedMenuItemText));
    // Screen recording is not allowed, so its mark is a cross drawn in the selected text colour.
    EXPECT_EQ(marked.texts[1].first, "\u2715");
}

TEST(StatusMenuSettings, EachDestinationHasItsPaneOrTheLoginItemsSettings) {
    EXPECT_EQ(SwitcherApp::settingsAddress(SettingsDestination::accessibility),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    EXPECT_EQ(SwitcherApp::settingsAddress(SettingsDestination::screenRecording),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
    // The login item destination has no address; settingsAddress returns an empty optional.
    EXPECT_FALSE(SwitcherApp::settingsAddress(SettingsDestination::loginItems));
}

} // namespace
