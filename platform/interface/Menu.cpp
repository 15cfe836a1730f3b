/*
 * Keeps menus and their items linked both ways: a Menu holds shared items, and each item holds a
 * raw pointer back to its menu, which the menu clears when it is destroyed. An item with a view
 * likewise sets that view's menuItem_ pointer. An item's changes reach the system through
 * Menu::itemChanged only when it has an identifier. Opening the menu or cancelling its tracking is
 * reported to both the system and the delegate. Item views are kept as wide as the menu, and
 * actions run through performActionForItemAtIndex, which keeps the item alive while its action
 * runs.
 */
#include "platform/interface/Menu.h"

#include "platform/InterfaceObjects.h"
#include "platform/interface/View.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

// ---- Menu items

MenuItem::MenuItem(std::string title, Action action, std::string keyEquivalent)
    : title_(std::move(title)), action_(std::move(action)),
      keyEquivalent_(std::move(keyEquivalent)) {}

// Clears the view's back-pointer so the view does not point to a destroyed item; the view itself
// is shared and may outlive the item.
MenuItem::~MenuItem() {
    if (view_) {
        view_->menuItem_ = nullptr;
    }
}

// Separators and section headers start disabled, so performActionForItemAtIndex and
// accessibilityPerformPress skip them unless they are enabled again.
std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

std::shared_ptr<MenuItem> MenuItem::sectionHeader(std::string title) {
    auto item = std::make_shared<MenuItem>(std::move(title));
    item->sectionHeader_ = true;
    item->enabled_ = false;
    return item;
}

void MenuItem::changed() {
    // An item outside a menu, or without an identifier, changes silently; only identified items in
    // a menu are reported to the system.
    if (menu_ != nullptr && !identifier_.empty()) {
        menu_->itemChanged(*this);
    }
}

void MenuItem::setTitle(std::string title) {
    if (title != title_) {
        title_ = std::move(title);
        changed();
    }
}

void MenuItem::setEnabled(bool enabled) {
    if (enabled != enabled_) {
        enabled_ = enabled;
        changed();
    }
}

void MenuItem::setHidden(bool hidden) {
    if (hidden != hidden_) {
        hidden_ = hidden;
        changed();
    }
}

void MenuItem::setView(std::shared_ptr<View> view) {
    if (view == view_) {
        return;
    }
    // The old view is detached and notified before the new one is installed. The new view leaves
    // any superview and, when the item is in a menu, takes the menu's width while keeping its own
    // height.
    if (view_) {
        view_->menuItem_ = nullptr;
        // Called after menuItem_ is cleared, so the view is notified in its detached state.
        view_->viewDidMoveToWindow();
    }
    view_ = std::move(view);
    if (view_) {
        view_->removeFromSuperview();
        view_->menuItem_ = this;
        if (menu_ != nullptr) {
            const auto size = view_->frame().size;
            view_->setFrame(Rect(0, 0, menu_->width(), size.height));
        }
        view_->viewDidMoveToWindow();
    }
}

bool MenuItem::isHighlighted() const {
    return menu_ != nullptr && menu_->highlightedItem() == this;
}

bool MenuItem::accessibilityPerformPress() {
    // Goes through the menu rather than calling the action itself, so the menu's hold on the item
    // applies while the action runs.
    if (!enabled_ || menu_ == nullptr || !action_) {
        return false;
    }
    menu_->performActionForItemAtIndex(menu_->indexOfItem(*this));
    return true;
}

// ---- Menus

Menu::Menu(InterfaceObjects& system, std::string title)
    : system_(system), title_(std::move(title)) {}

Menu::~Menu() {
    for (const auto& item : items_) {
        item->menu_ = nullptr;
    }
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    if (!item) {
        return;
    }
    // An item moved from another menu is removed there first, and that menu's highlight is cleared
    // if it pointed at the item. An item already in this menu is erased and appended again, which
    // moves it to the end.
    if (Menu* previous = item->menu_; previous != nullptr) {
        if (previous->highlighted_ == item.get()) {
            previous->highlighted_ = nullptr;
        }
        std::erase(previous->items_, item);
    }
    item->menu_ = this;
    items_.push_back(item);
    // A newly added view can widen the menu, so every view is resized, not only the new one.
    layOutItemViews();
}

void Menu::layOutItemViews() {
    const double menuWidth = width();
    for (const auto& item : items_) {
        if (const auto& view = item->view()) {
            view->setFrame(Rect(0, 0, menuWidth, view->frame().size.height));
        }
    }
}

std::int64_t Menu::indexOfItem(const MenuItem& item) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].get() == &item) {
            return static_cast<std::int64_t>(i);
        }
    }
    // The item is not in this menu; performActionForItemAtIndex ignores -1.
    return -1;
}

double Menu::width() const {
    // Starts at minimumWidth, so a menu without views is at least that wide; each view is measured
    // at unlimited width.
    double widest = minimumWidth;
    for (const auto& item : items_) {
        if (const auto& view = item->view()) {
            widest = std::max(widest, view->fittingSize(HUGE_VAL).width);
        }
    }
    return widest;
}

void Menu::open() {
    // Opening twice does nothing, so the delegate hears menuWillOpen once for each tracking
    // session, before tracking_ is set.
    if (tracking_) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->menuWillOpen(*this);
    }
    tracking_ = true;
    // The views come on screen as wide as the menu: their tracking areas follow.
    layOutItemViews();
    for (const auto& item : items_) {
        if (const auto& view = item->view()) {
            view->updateTrackingAreas();
        }
    }
    system_.menuTracked(*this, true);
}

void Menu::cancelTracking() {
    if (!tracking_) {
        return;
    }
    // tracking_ and the highlight are cleared before the system and the delegate hear of it, so a
    // call back into open from them starts a new session.
    tracking_ = false;
    highlighted_ = nullptr;
    system_.menuTracked(*this, false);
    if (auto delegate = delegate_.lock()) {
        delegate->menuDidClose(*this);
    }
}

void Menu::highlightItem(MenuItem* item) {
    // An item of another menu is refused without telling the delegate; null clears the highlight
    // and is reported as well.
    if (item != nullptr && item->menu_ != this) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->menuWillHighlightItem(*this, item);
    }
    highlighted_ = item;
}

void Menu::performActionForItemAtIndex(std::int64_t index) {
    // Out-of-range indices, -1 from indexOfItem included, are ignored.
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
        return;
    }
    // The action may change the menu: the item lives until it returns.
    const std::shared_ptr<MenuItem> item = items_[static_cast<std::size_t>(index)];
    if (!item->enabled_ || !item->action_) {
        return;
    }
    // The action is copied too, so replacing the item's action from inside it does not destroy the
    // function that is running.
    const MenuItem::Action action = item->action_;
    action(*item);
}

void Menu::itemChanged(MenuItem& item) {
    system_.menuItemChanged(item);
}

} // namespace platform
