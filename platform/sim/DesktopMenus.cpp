/*
 * Drives the menu of a status item the way a person would: opening, closing, choosing, keyboard
 * highlight and pointer events. Each action finds the menu through statusMenu, and most of them
 * also require it to be tracking (openMenu), so they return false before open. The hovered and
 * pressed views are held weakly, along with the last pointer position, so a view that has gone
 * away is skipped.
 */
#include "platform/sim/DesktopMenus.h"

namespace platform::sim {

namespace {

// Whether the view tracks the pointer's entering and leaving (at `where`, when given).
bool tracksEnterAndExit(const View& view, std::optional<Point> where = std::nullopt) {
    // Without `where`, any entered-and-exited area counts; with it, the area must also contain the
    // point.
    for (const TrackingArea& area : view.trackingAreas()) {
        if ((area.options & trackingMouseEnteredAndExited) != 0 &&
            (!where || area.rect.contains(*where))) {
            return true;
        }
    }
    return false;
}

} // namespace

std::shared_ptr<Menu> SimMenus::statusMenu() const {
    const auto items = objects_.statusBar().items();
    // Walking from the newest item back means a later item with a menu hides earlier ones.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if ((*it)->menu()) {
            return (*it)->menu();
        }
    }
    return nullptr;
}

std::shared_ptr<Menu> SimMenus::openMenu() const {
    auto menu = statusMenu();
    return menu && menu->isTracking() ? menu : nullptr;
}

MenuItem* SimMenus::shownItem(const Menu& menu, std::string_view title) const {
    for (const auto& item : menu.items()) {
        if (!item->isHidden() && !item->isSeparatorItem() &&
            (item->title() == title || item->badge() == title)) {
            return item.get();
        }
    }
    return nullptr;
}

bool SimMenus::open() {
    scheduler_.assertMainThread("SimMenus.open");
    auto menu = statusMenu();
    if (!menu || menu->isTracking()) {
        return false;
    }
    menu->open();
    return true;
}

bool SimMenus::close() {
    scheduler_.assertMainThread("SimMenus.close");
    auto menu = openMenu();
    if (!menu) {
        return false;
    }
    // The hovered view hears mouseExited whatever its tracking areas are, and both weak views are
    // cleared before tracking is cancelled.
    if (auto view = hovered_.lock()) {
        view->mouseExited();
    }
    hovered_.reset();
    pressed_.reset();
    menu->cancelTracking();
    return true;
}

bool SimMenus::choose(std::string_view title) {
    scheduler_.assertMainThread("SimMenus.choose");
    auto menu = openMenu();
    MenuItem* item = menu ? shownItem(*menu, title) : nullptr;
    // Unlike highlight, choosing requires the item to be enabled and to have an action.
    if (item == nullptr || !item->isEnabled() || !item->hasAction()) {
        return false;
    }
    const std::int64_t index = menu->indexOfItem(*item);
    close();
    // The action follows the end of the menu's tracking, as a job of its own.
    scheduler_.mainLoop().post([weak = std::weak_ptr<Menu>(menu), index] {
        if (auto menu = weak.lock()) {
            menu->performActionForItemAtIndex(index);
        }
    });
    return true;
}

bool SimMenus::highlight(std::string_view title) {
    scheduler_.assertMainThread("SimMenus.highlight");
    auto menu = openMenu();
    MenuItem* item = menu ? shownItem(*menu, title) : nullptr;
    if (item == nullptr) {
        return false;
    }
    menu->highlightItem(item);
    return true;
}

bool SimMenus::pressReturn() {
    scheduler_.assertMainThread("SimMenus.pressReturn");
    auto menu = openMenu();
    MenuItem* item = menu ? menu->highlightedItem() : nullptr;
    if (item == nullptr) {
        return false;
    }
    const std::int64_t index = menu->indexOfItem(*item);
    close();
    // Unlike choose, Return runs the action within this call, right after close.
    menu->performActionForItemAtIndex(index);
    return true;
}

bool SimMenus::pointAt(std::string_view title, Point where) {
    scheduler_.assertMainThread("SimMenus.pointAt");
    auto menu = openMenu();
    MenuItem* item = menu ? shownItem(*menu, title) : nullptr;
    if (item == nullptr || !item->view()) {
        return false;
    }
    pointer_ = where;
    const std::shared_ptr<View> view = item->view();
    const auto before = hovered_.lock();
    // Moving within the same view sends nothing but still updates pointer_. hovered_ becomes the
    // new view even when that view tracks nothing.
    if (before != view) {
        if (before && tracksEnterAndExit(*before)) {
            before->mouseExited();
        }
        if (tracksEnterAndExit(*view, where)) {
            view->mouseEntered();
        }
        hovered_ = view;
    }
    return true;
}

void SimMenus::mouseDown() {
    scheduler_.assertMainThread("SimMenus.mouseDown");
    // With nothing hovered, the later drag and release reach no view.
    pressed_ = hovered_;
    if (auto view = pressed_.lock()) {
        view->mouseDown(pointer_);
    }
}

void SimMenus::dragTo(Point where) {
    scheduler_.assertMainThread("SimMenus.dragTo");
    pointer_ = where;
    if (auto view = pressed_.lock()) {
        // Drags keep reaching the pressed view even after the pointer has left it.
        view->mouseDragged(where);
    }
}

void SimMenus::mouseUp() {
    scheduler_.assertMainThread("SimMenus.mouseUp");
    if (auto view = pressed_.lock()) {
        // pressed_ is cleared before the handler runs, so a second mouseUp sends nothing.
        pressed_.reset();
        view->mouseUp(pointer_);
    }
}

std::string SimMenus::describe(const Menu& menu) {
    std::string text = "menu:";
    for (const auto& item : menu.items()) {
        if (item->isHidden()) {
            continue;
        }
        text += "\n  ";
        if (item->isSeparatorItem()) {
            text += "---";
            continue;
        }
        text += item->accessibilityLabel().value_or(item->title());
        if (item->badge()) {
            text += " [" + *item->badge() + "]";
        }
        // Section headers are never marked. Example: a shown item titled Quit with no action
        // prints "Quit (disabled)".
        if (!item->isSectionHeader() && (!item->isEnabled() || !item->hasAction())) {
            text += " (disabled)";
        }
    }
    return text;
}

} // namespace platform::sim
