#pragma once

// Menus and their items. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class InterfaceObjects;
class Menu;
class View;

// One entry of a menu: a titled command, a separator, a section header, or a view of its own.
// What the item does when chosen is its action; its target is whatever the action reaches.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    using Action = std::function<void(MenuItem& sender)>;

    explicit MenuItem(std::string title = {}, Action action = {}, std::string keyEquivalent = {});
    virtual ~MenuItem();
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    static std::shared_ptr<MenuItem> separator();
    static std::shared_ptr<MenuItem> sectionHeader(std::string title);

    bool isSeparatorItem() const { return separator_; }
    bool isSectionHeader() const { return sectionHeader_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action) { action_ = std::move(action); }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag) { tag_ = tag; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    const std::optional<std::string>& toolTip() const { return toolTip_; }
    void setToolTip(std::optional<std::string> tip) { toolTip_ = std::move(tip); }
    // A short text beside the title ("Update"); none: no badge.
    const std::optional<std::string>& badge() const { return badge_; }
    void setBadge(std::optional<std::string> badge) { badge_ = std::move(badge); }
    const std::optional<std::string>& accessibilityLabel() const { return label_; }
    void setAccessibilityLabel(std::optional<std::string> label) { label_ = std::move(label); }
    // A name by which the system knows the item; the system reports the changes of named items
    // (say "status": the menu's status line).
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

    // A view drawn in place of the title; it is laid out as wide as the menu.
    const std::shared_ptr<View>& view() const { return view_; }
    void setView(std::shared_ptr<View> view);

    // The menu that holds the item; null when none does.
    Menu* menu() const { return menu_; }
    // Highlighted by the keyboard (or the pointer, for an item without a view of its own).
    bool isHighlighted() const;

    // An assistive application presses the item. By default: the item's action runs when the
    // item is enabled, in a menu and has one; true when it ran.
    virtual bool accessibilityPerformPress();

private:
    friend class Menu;
    void changed();

    std::string title_;
    Action action_;
    std::string keyEquivalent_;
    std::int64_t tag_ = 0;
    bool enabled_ = true;
    bool hidden_ = false;
    bool separator_ = false;
    bool sectionHeader_ = false;
    std::optional<std::string> toolTip_;
    std::optional<std::string> badge_;
    std::optional<std::string> label_;
    std::string identifier_;
    std::shared_ptr<View> view_;
    Menu* menu_ = nullptr;
};

class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    virtual void menuWillOpen(Menu& menu) = 0;
    virtual void menuDidClose(Menu& menu) = 0;
    // The keyboard (or the pointer) moves the highlight onto `item` (null: off every item).
    virtual void menuWillHighlightItem(Menu& menu, MenuItem* item) = 0;
};

// A menu: items in order, shown while the system tracks it (between open and close).
class Menu {
public:
    // `system` outlives the menu.
    explicit Menu(InterfaceObjects& system, std::string title = {});
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& title() const { return title_; }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    // Adds `item` at the end; an item that is in another menu leaves it.
    void addItem(std::shared_ptr<MenuItem> item);
    // The index of `item`; -1 when it is not in this menu.
    std::int64_t indexOfItem(const MenuItem& item) const;

    bool autoenablesItems() const { return autoenables_; }
    void setAutoenablesItems(bool autoenables) { autoenables_ = autoenables; }
    std::shared_ptr<MenuDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<MenuDelegate>& delegate) { delegate_ = delegate; }

    // ---- Tracking: the system opens the menu and the person uses it.

    bool isTracking() const { return tracking_; }
    // The menu opens: the delegate hears of it first, then the system shows it, with the
    // views of its items as wide as the menu and their tracking areas brought up to date.
    void open();
    // Closes an open menu: the system takes it off screen, then the delegate hears of it.
    void cancelTracking();
    MenuItem* highlightedItem() const { return highlighted_; }
    // Moves the highlight (the keyboard's): the delegate hears of it first.
    void highlightItem(MenuItem* item);
    // Runs the action of the item at `index` when it is enabled and has one.
    void performActionForItemAtIndex(std::int64_t index);

    // The width views of items are laid out to.
    static constexpr double minimumWidth = 220;
    double width() const;

private:
    friend class MenuItem;
    void itemChanged(MenuItem& item);
    // Makes the views of the items as wide as the menu.
    void layOutItemViews();

    InterfaceObjects& system_;
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    bool autoenables_ = true;
    bool tracking_ = false;
    MenuItem* highlighted_ = nullptr;
    std::weak_ptr<MenuDelegate> delegate_;
};

} // namespace platform
