#pragma once

// The status item in the menu bar and its menu: the application's only permanent interface. The
// menu names the application, shows a status line for problems, shows whether Accessibility,
// Screen Recording and launch at login are allowed (rows that open the matching System Settings
// pane), offers an update when one is ready, and quits. It reaches the rest of the application
// only through the callbacks the application delegate gives it. Main thread only.

#include "SwitcherApp/BackgroundUpdater.h"
#include "platform/Host.h"
#include "platform/InterfaceObjects.h"
#include "platform/Workspace.h"
#include "platform/interface/Menu.h"
#include "platform/interface/StatusItem.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SwitcherApp {

// The permissions and the login item, as the menu's rows show them.
struct AdministrativeStatus {
    bool accessibilityAllowed = false;
    bool screenRecordingAllowed = false;
    platform::LoginItemStatus loginStatus = platform::LoginItemStatus::notRegistered;
    friend bool operator==(const AdministrativeStatus&, const AdministrativeStatus&) = default;
};

// The System Settings pane a row opens; the rows carry them as the tags 1, 2 and 3.
enum class SettingsDestination : std::uint8_t { accessibility, screenRecording, loginItems };
inline constexpr std::array<SettingsDestination, 3> allSettingsDestinations = {
    SettingsDestination::accessibility, SettingsDestination::screenRecording,
    SettingsDestination::loginItems};

// The address of a pane; none for the Login Items settings, which the login-item service opens.
std::optional<std::string_view> settingsAddress(SettingsDestination destination);

// A menu item that a click on its row chooses, and that an assistive application can press like
// a click.
class StatusMenuItem final : public platform::MenuItem {
public:
    using MenuItem::MenuItem;
    // When enabled and in a menu: the menu closes and the item's action runs; true.
    bool choose();
    bool accessibilityPerformPress() override { return choose(); }
};

// The view of a permission row: its title, and a green check or a red cross. Hovering or the
// keyboard highlight marks it; releasing the button over it chooses the item.
class StatusMenuRow final : public platform::View {
public:
    // 220 points wide and a menu line plus 10 high, following the menu's width. `screens`
    // measures the menu font; it outlives the row.
    explicit StatusMenuRow(platform::Screens& screens);

    bool isFlipped() const override { return true; }

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    bool statusEnabled() const { return statusEnabled_; }
    void setStatusEnabled(bool enabled) { statusEnabled_ = enabled; }
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    // Hovered, or its item highlighted.
    bool isHighlighted() const;

    void draw(platform::GraphicsContext& context) const override;
    void updateTrackingAreas() override;
    void mouseEntered() override { setHovered(true); }
    void mouseExited() override { setHovered(false); }
    void mouseDragged(platform::Point where) override;
    void mouseUp(platform::Point where) override;
    void viewDidMoveToWindow() override { setHovered(false); }

    // The tracking area's options: enter and exit, always active, in the visible rectangle.
    static constexpr std::uint64_t trackingOptions = platform::trackingMouseEnteredAndExited |
                                                     platform::trackingActiveAlways |
                                                     platform::trackingInVisibleRect;

private:
    platform::Font menuFont() const;

    platform::Screens& screens_;
    std::string title_;
    bool statusEnabled_ = false;
    bool hovered_ = false;
};

class StatusMenu final : public platform::MenuDelegate,
                         public std::enable_shared_from_this<StatusMenu> {
public:
    struct Callbacks {
        std::function<UpdateMenuState()> readUpdate;
        std::function<void()> runUpdate;
        std::function<AdministrativeStatus()> readStatus;
        std::function<void(SettingsDestination)> openSettings;
        std::function<void()> about;
        std::function<void()> quit;
    };

    // The name the menu gives its status line, so the system can tell it (and print it).
    static constexpr std::string_view statusLineIdentifier = "status";

    // The menu with its items, refreshed once. `version` is the bundle's short version.
    static std::shared_ptr<StatusMenu> make(const platform::Host& host, std::string version,
                                            std::string applicationName, Callbacks callbacks);
    // The status item that shows `menu`: a variable-length item whose button shows the image
    // "TovalineStatusTemplate" (18 × 18, a template) or, without it, the first letter of the
    // application's name; its tool tip and accessibility label are the name.
    static std::shared_ptr<platform::StatusItem> makeStatusItem(platform::InterfaceObjects& system,
                                                                const std::string& applicationName,
                                                                const StatusMenu& menu);

    StatusMenu(const platform::Host& host, std::string version, std::string applicationName,
               Callbacks callbacks);

    const std::shared_ptr<platform::Menu>& menu() const { return menu_; }
    // Open: between the menu's opening and its closing.
    bool isOpen() const { return menu_->isTracking(); }
    platform::MenuItem& statusLine() const { return *statusLine_; }
    StatusMenuItem& accessibility() const { return *accessibility_; }
    StatusMenuItem& screenRecording() const { return *screenRecording_; }
    StatusMenuItem& loginItems() const { return *loginItems_; }
    platform::MenuItem& versionItem() const { return *versionItem_; }

    // The status line: `text` shown; hidden for an empty text, and "Ready" counts as empty.
    void showStatus(std::string_view text);

    // Reads the update state and the status and brings the version item and the rows up to
    // date.
    void refresh();
    // Shows in its row whether the Accessibility or the Screen Recording permission is allowed;
    // the login item, no permission, is left to `refresh`.
    void showPermission(SettingsDestination permission, bool allowed);
    void updateVersionItem();
    void clearRowHover();

    // The items' actions.
    void showAbout();
    void quitApp();
    void performUpdate();
    void openSettingsItem(const platform::MenuItem& sender);

    // platform::MenuDelegate
    void menuWillOpen(platform::Menu& menu) override;
    void menuDidClose(platform::Menu& menu) override;
    void menuWillHighlightItem(platform::Menu& menu, platform::MenuItem* item) override;

private:
    void build();
    void setRow(StatusMenuItem& item, std::string title, bool enabled, const std::string& status);
    void assertMain(std::string_view what) const;
    platform::MenuItem::Action action(void (StatusMenu::*method)());

    const platform::Host& host_;
    Callbacks callbacks_;
    std::shared_ptr<platform::Menu> menu_;
    std::shared_ptr<platform::MenuItem> statusLine_;
    std::shared_ptr<StatusMenuItem> accessibility_;
    std::shared_ptr<StatusMenuItem> screenRecording_;
    std::shared_ptr<StatusMenuItem> loginItems_;
    std::shared_ptr<platform::MenuItem> versionItem_;
    std::string version_;
    std::string applicationName_;
};

} // namespace SwitcherApp
