/*
 * Builds and maintains the status-bar menu. `make` constructs the object and calls `build`, which
 * adds the About item, a hidden status line, three permission rows and the version and Quit items,
 * then runs `refresh`. The permission rows are `StatusMenuItem`s drawn by `StatusMenuRow` views.
 * Each time the menu opens, `menuWillOpen` calls `refresh` again. That pulls fresh state through
 * the `readStatus` and `readUpdate` callbacks and pushes titles, tool tips and check or cross
 * marks into the rows. Item actions hold only a weak reference to the menu object, so clicks after
 * it is gone do nothing.
 */
#include "SwitcherApp/StatusMenu.h"

#include "platform/Utf8.h"
#include "platform/interface/Color.h"

#include <cmath>

namespace SwitcherApp {

using platform::Color;
using platform::Font;
using platform::FontWeight;
using platform::MenuItem;
using platform::Rect;
using platform::SystemColor;

// Gives the address used to open a destination's pane. Only Accessibility and Screen Recording
// have one; loginItems breaks out of the switch and reaches the `nullopt` return.
std::optional<std::string_view> settingsAddress(SettingsDestination destination) {
    switch (destination) {
    case SettingsDestination::accessibility:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case SettingsDestination::screenRecording:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case SettingsDestination::loginItems:
        break;
    }
    return std::nullopt;
}

// ---- StatusMenuItem

bool StatusMenuItem::choose() {
    // An item outside any menu gets index -1. Together with the enabled check, a detached or
    // disabled item returns false without touching any menu.
    platform::Menu* owner = menu();
    const std::int64_t index = owner != nullptr ? owner->indexOfItem(*this) : -1;
    if (!isEnabled() || index < 0) {
        return false;
    }
    // Tracking is cancelled first so the menu closes as it would on a normal click; the action
    // then runs by index through the owning menu.
    owner->cancelTracking();
    owner->performActionForItemAtIndex(index);
    return true;
}

// ---- StatusMenuRow

StatusMenuRow::StatusMenuRow(platform::Screens& screens) : screens_(screens) {
    // The height is the menu font's line height rounded up, plus 10 points. For example, a line
    // height of 15.6 gives 16 + 10 = 26. The width autoresizing mask lets the menu stretch the
    // 220-point starting width.
    const Font font = menuFont();
    setFrame(Rect(0, 0, 220, std::ceil(screens_.defaultLineHeight(font.size, font.weight)) + 10));
    setAutoresizingMask(platform::Autoresizing::width);
}

// The system font size at regular weight. Both the constructor and `draw` measure with this font,
// so the row height and the text placement agree.
Font StatusMenuRow::menuFont() const {
    return Font{screens_.systemFontSize(), FontWeight::regular};
}

// Redraws at once because the highlight drawing depends on this flag.
void StatusMenuRow::setHovered(bool hovered) {
    hovered_ = hovered;
    redraw();
}

// Mouse hover tracked by this view and the menu's own keyboard highlight of the enclosing item
// both count. A view with no enclosing item relies on hover alone.
bool StatusMenuRow::isHighlighted() const {
    const MenuItem* item = enclosingMenuItem();
    return hovered_ || (item != nullptr && item->isHighlighted());
}

// The highlight pill is inset 5 points on each side with corner radius 4. The title runs from x =
// 15 up to the mark, and the 20-point mark box starts 35 points before the right edge. In a
// 220-point row, markX is 185, the title gets 170 points and the box ends 15 points short of the
// edge.
void StatusMenuRow::draw(platform::GraphicsContext& context) const {
    const Rect area = bounds();
    const bool highlighted = isHighlighted();
    if (highlighted) {
        context.fillRoundedRect(
            Rect(area.origin.x + 5, area.origin.y, area.size.width - 10, area.size.height), 4,
            Color::system(SystemColor::selectedContentBackground));
    }
    const Font font = menuFont();
    const double line = screens_.defaultLineHeight(font.size, font.weight);
    const double square = 20;
    const double markX = area.size.width - 35;
    // The title is centred vertically by line height. Its width is clamped at zero so a row
    // narrower than 50 points yields no negative rectangle.
    context.drawText(
        title_, Rect(15, (area.size.height - line) / 2, std::max(0.0, markX - 15), line), font,
        Color::system(highlighted ? SystemColor::selectedMenuItemText : SystemColor::label),
        platform::TextAlignment::left);
    const Rect box(markX, (area.size.height - square) / 2, square, square);
    // A window-background square behind the mark keeps the green or red legible against the
    // selection fill.
    if (highlighted) {
        context.fillRoundedRect(box, 4, Color::system(SystemColor::windowBackground));
    }
    const Color tint =
        Color::system(statusEnabled_ ? SystemColor::systemGreen : SystemColor::systemRed);
    // The mark is 2 points larger and semibold. Its colour is the tint blended 25% toward the
    // label colour, or the plain tint when blending gives no value.
    const Font markFont{font.size + 2, FontWeight::semibold};
    const double markLine = screens_.defaultLineHeight(markFont.size, markFont.weight);
    context.drawText(statusEnabled_ ? "\u2713" : "\u2715",
                     Rect(box.origin.x, box.origin.y + (square - markLine) / 2, square, markLine),
                     markFont, tint.blended(0.25, Color::system(SystemColor::label)).value_or(tint),
                     platform::TextAlignment::center);
}

void StatusMenuRow::updateTrackingAreas() {
    // Copies the areas into a vector first so removing them does not change the collection being
    // iterated. Then one area covering the current bounds is installed, so hover tracking follows
    // resizes.
    for (const platform::TrackingArea& area : std::vector(trackingAreas())) {
        removeTrackingArea(area);
    }
    addTrackingArea({bounds(), trackingOptions});
}

// During a drag the hover follows whether the point is inside the bounds, so leaving the row
// mid-drag drops the highlight.
void StatusMenuRow::mouseDragged(platform::Point where) {
    setHovered(bounds().contains(where));
}

// A release outside the row is ignored. Inside it, only a `StatusMenuItem` is chosen; a row under
// any other item type does nothing.
void StatusMenuRow::mouseUp(platform::Point where) {
    if (!bounds().contains(where)) {
        return;
    }
    if (auto* item = dynamic_cast<StatusMenuItem*>(enclosingMenuItem())) {
        item->choose();
    }
}

// ---- StatusMenu

std::shared_ptr<StatusMenu> StatusMenu::make(const platform::Host& host, std::string version,
                                             std::string applicationName, Callbacks callbacks) {
    // `build` relies on `shared_from_this` and `weak_from_this` for the delegate and the action
    // captures. These only work once a `shared_ptr` owns the object, so `build` runs here rather
    // than in the constructor.
    auto menu = std::make_shared<StatusMenu>(host, std::move(version), std::move(applicationName),
                                             std::move(callbacks));
    menu->build();
    return menu;
}

std::shared_ptr<platform::StatusItem> StatusMenu::makeStatusItem(platform::InterfaceObjects& system,
                                                                 const std::string& applicationName,
                                                                 const StatusMenu& menu) {
    auto item = system.statusBar().statusItem(platform::StatusItem::variableLength);
    platform::StatusBarButton& button = item->button();
    // The named image is copied so that resizing it to 18 × 18 leaves the looked-up image
    // unchanged. It is marked as a template so the system tints it.
    if (auto image = system.imageNamed("TovalineStatusTemplate")) {
        auto sized = std::make_shared<platform::Image>(*image);
        sized->size = {18, 18};
        button.image = std::move(sized);
        button.imageIsTemplate = true;
    } else {
        // Without the image, the title is the name's first UTF-8 character. `decodeUtf8` reports
        // the byte length of that leading code point (for example 2 for "É"), and `substr` keeps
        // exactly those bytes.
        const std::string_view name = applicationName;
        button.title = name.empty()
                           ? std::string()
                           : std::string(name.substr(0, platform::decodeUtf8(name).length));
    }
    button.toolTip = applicationName;
    button.accessibilityLabel = applicationName;
    // The status item shows the menu object's own `Menu`, so changes made through the accessors
    // appear in the bar.
    item->setMenu(menu.menu());
    return item;
}

// Creates every long-lived item up front so the accessors are valid before `build`; `build` only
// arranges them and wires their actions.
StatusMenu::StatusMenu(const platform::Host& host, std::string version, std::string applicationName,
                       Callbacks callbacks)
    : host_(host), callbacks_(std::move(callbacks)),
      menu_(std::make_shared<platform::Menu>(host.interfaceObjects)),
      statusLine_(std::make_shared<MenuItem>()), accessibility_(std::make_shared<StatusMenuItem>()),
      screenRecording_(std::make_shared<StatusMenuItem>()),
      loginItems_(std::make_shared<StatusMenuItem>()), versionItem_(std::make_shared<MenuItem>()),
      version_(std::move(version)), applicationName_(std::move(applicationName)) {}

void StatusMenu::assertMain(std::string_view what) const {
    host_.scheduler.assertMainThread(what);
}

// The action captures a weak reference. The menu can keep its items without keeping this object
// alive, and calls after destruction are dropped.
MenuItem::Action StatusMenu::action(void (StatusMenu::*method)()) {
    return [weak = weak_from_this(), method](MenuItem&) {
        if (auto self = weak.lock()) {
            ((*self).*method)();
        }
    };
}

void StatusMenu::build() {
    // Autoenabling is off so the enabled flags set here and in `updateVersionItem` are the ones
    // the menu shows.
    menu_->setAutoenablesItems(false);
    menu_->setDelegate(shared_from_this());

    menu_->addItem(
        std::make_shared<MenuItem>("About " + applicationName_, action(&StatusMenu::showAbout)));
    menu_->addItem(MenuItem::separator());
    // The status line starts disabled and hidden; only `showStatus` with real text reveals it.
    statusLine_->setIdentifier(std::string(statusLineIdentifier));
    statusLine_->setEnabled(false);
    statusLine_->setHidden(true);
    menu_->addItem(statusLine_);
    menu_->addItem(MenuItem::sectionHeader("Permissions & Startup"));
    // Tags 1, 2 and 3 follow this array's order and must match `allSettingsDestinations`, because
    // `openSettingsItem` maps tag t to element t − 1. For example, `screenRecording_` gets tag 2,
    // which maps to index 1, screenRecording.
    const std::shared_ptr<StatusMenuItem> rows[] = {accessibility_, screenRecording_, loginItems_};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        row->setTag(static_cast<std::int64_t>(i) + 1);
        row->setAction([weak = weak_from_this()](MenuItem& sender) {
            if (auto self = weak.lock()) {
                self->openSettingsItem(sender);
            }
        });
        row->setEnabled(true);
        // Each row gets its own view, which draws the title and the mark in place of the item's
        // standard drawing.
        row->setView(std::make_shared<StatusMenuRow>(host_.interfaceObjects.screens()));
        menu_->addItem(row);
    }
    menu_->addItem(MenuItem::separator());
    menu_->addItem(versionItem_);
    menu_->addItem(MenuItem::separator());
    menu_->addItem(
        std::make_shared<MenuItem>("Quit " + applicationName_, action(&StatusMenu::quitApp), "q"));
    // Fills in the titles, marks and version text, which `build` leaves empty.
    refresh();
}

void StatusMenu::showStatus(std::string_view text) {
    assertMain("StatusMenu.showStatus");
    // "Ready" is the normal state, so it hides the line instead of showing the word.
    const bool empty = text.empty() || text == "Ready";
    statusLine_->setTitle(empty ? std::string() : std::string(text));
    statusLine_->setHidden(empty);
}

void StatusMenu::refresh() {
    assertMain("StatusMenu.refresh");
    updateVersionItem();
    // Without a `readStatus` callback the defaults apply: both permissions not allowed and the
    // login item notRegistered.
    const AdministrativeStatus status =
        callbacks_.readStatus ? callbacks_.readStatus() : AdministrativeStatus{};
    showPermission(SettingsDestination::accessibility, status.accessibilityAllowed);
    showPermission(SettingsDestination::screenRecording, status.screenRecordingAllowed);
    std::string login;
    // Only enabled earns a check. Every other status, including any value that reaches default,
    // shows a cross with its own hint.
    switch (status.loginStatus) {
    case platform::LoginItemStatus::notRegistered:
        login = "Not enabled. Add " + applicationName_ + " under Open at Login.";
        break;
    case platform::LoginItemStatus::enabled:
        login = "Enabled.";
        break;
    case platform::LoginItemStatus::requiresApproval:
        login = "Not enabled. Allow " + applicationName_ + " in Login Items.";
        break;
    default:
        login = "Status unavailable.";
        break;
    }
    setRow(*loginItems_, "Launch at Login",
           status.loginStatus == platform::LoginItemStatus::enabled, login);
}

// The loginItems case does nothing here, because its text depends on the full login status that
// only `refresh` reads.
void StatusMenu::showPermission(SettingsDestination permission, bool allowed) {
    assertMain("StatusMenu.showPermission");
    const std::string status = allowed ? "Allowed." : "Not allowed.";
    switch (permission) {
    case SettingsDestination::accessibility:
        setRow(*accessibility_, "Accessibility", allowed, status);
        break;
    case SettingsDestination::screenRecording:
        setRow(*screenRecording_, "Screen Recording", allowed, status);
        break;
    case SettingsDestination::loginItems:
        break;
    }
}

void StatusMenu::setRow(StatusMenuItem& item, std::string title, bool enabled,
                        const std::string& status) {
    // For example, title "Accessibility" with status "Allowed." gives the tool tip "Allowed. Open
    // System Settings." and the label "Accessibility. Allowed. Open System Settings."
    const std::string opens = status + " Open System Settings.";
    const std::string label = title + ". " + opens;
    item.setToolTip(opens);
    item.setAccessibilityLabel(label);
    item.setTitle(std::move(title));
    // The custom view draws its own title and mark, so they are copied into it and redrawn; an
    // open menu then shows the change at once.
    if (auto* row = dynamic_cast<StatusMenuRow*>(item.view().get())) {
        row->setTitle(item.title());
        row->setStatusEnabled(enabled);
        row->setToolTip(label);
        row->redraw();
    }
}

// Without a `readUpdate` callback a default `UpdateMenuState` is used.
void StatusMenu::updateVersionItem() {
    assertMain("StatusMenu.updateVersionItem");
    const UpdateMenuState state =
        callbacks_.readUpdate ? callbacks_.readUpdate() : UpdateMenuState{};
    std::string title = "Version " + version_;
    // Only the failed and checkFailed statuses add the status title after an em dash; other
    // statuses leave just "Version" and the version string.
    if (state.status == UpdateStatus::failed || state.status == UpdateStatus::checkFailed) {
        title += " \u2014 " + std::string(SwitcherApp::title(state.status));
    }
    versionItem_->setTitle(title);
    // An installable update makes the item clickable with a badge. A ready status means the update
    // is already prepared, so the tool tip mentions only a restart.
    if (state.canInstall) {
        versionItem_->setBadge("Update");
        versionItem_->setEnabled(true);
        versionItem_->setAction(action(&StatusMenu::performUpdate));
        versionItem_->setToolTip(state.status == UpdateStatus::ready
                                     ? "Restart " + applicationName_ +
                                           " to finish the prepared update."
                                     : "Update and restart " + applicationName_ + ".");
        versionItem_->setAccessibilityLabel(title + ". Update " + applicationName_);
        return;
    }
    // Otherwise the item is disabled with no action and no badge. Only the unconfigured status
    // gets an explanatory tool tip.
    versionItem_->setBadge(std::nullopt);
    versionItem_->setEnabled(false);
    versionItem_->setAction(nullptr);
    versionItem_->setToolTip(
        state.status == UpdateStatus::unconfigured
            ? std::optional<std::string>("Updates are not configured in this development build.")
            : std::nullopt);
    versionItem_->setAccessibilityLabel(title);
}

// Resets the mouse hover of all three rows. `menuWillHighlightItem` calls this so a leftover hover
// does not keep a row highlighted after the menu's highlight moves elsewhere.
void StatusMenu::clearRowHover() {
    for (const auto& item : {accessibility_, screenRecording_, loginItems_}) {
        if (auto* row = dynamic_cast<StatusMenuRow*>(item->view().get())) {
            row->setHovered(false);
        }
    }
}

void StatusMenu::showAbout() {
    assertMain("StatusMenu.showAbout");
    if (callbacks_.about) {
        callbacks_.about();
    }
}

void StatusMenu::quitApp() {
    assertMain("StatusMenu.quitApp");
    if (callbacks_.quit) {
        callbacks_.quit();
    }
}

// Re-reads the update state right after starting the update so the item shows the new status.
void StatusMenu::performUpdate() {
    assertMain("StatusMenu.performUpdate");
    if (callbacks_.runUpdate) {
        callbacks_.runUpdate();
    }
    updateVersionItem();
}

void StatusMenu::openSettingsItem(const MenuItem& sender) {
    assertMain("StatusMenu.openSettingsItem");
    // A tag outside 1…3 (for example 0 on an untagged item) or a missing `openSettings` callback
    // makes this a no-op.
    const std::int64_t tag = sender.tag();
    if (tag < 1 || tag > static_cast<std::int64_t>(allSettingsDestinations.size()) ||
        !callbacks_.openSettings) {
        return;
    }
    callbacks_.openSettings(allSettingsDestinations[static_cast<std::size_t>(tag - 1)]);
}

// Refreshing on every open picks up permission changes made while the menu was closed.
void StatusMenu::menuWillOpen(platform::Menu&) {
    assertMain("StatusMenu.menuWillOpen");
    refresh();
}

void StatusMenu::menuDidClose(platform::Menu&) {
    assertMain("StatusMenu.menuDidClose");
}

// Any keyboard or menu highlight clears the mouse hover of every row.
void StatusMenu::menuWillHighlightItem(platform::Menu&, MenuItem*) {
    assertMain("StatusMenu.menuWillHighlightItem");
    clearRowHover();
}

} // namespace SwitcherApp
