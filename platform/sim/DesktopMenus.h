#pragma once

// The status menu on the simulated desktop (Desktop.h, "Interface objects"): what a person does
// with the menu of the application's status item — opening and closing it, choosing an item,
// moving the keyboard highlight, and pointing, pressing, dragging and releasing over the views
// of its items — and the text form in which the simulation prints an opened menu.

#include "platform/Runtime.h"
#include "platform/interface/Menu.h"
#include "platform/interface/View.h"
#include "platform/sim/DesktopInterface.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform::sim {

// Main thread only.
class SimMenus {
public:
    SimMenus(SimInterfaceObjects& objects, Scheduler& scheduler)
        : objects_(objects), scheduler_(scheduler) {}

    // The menu of the newest status item that has one; null when none has.
    std::shared_ptr<Menu> statusMenu() const;

    // The person clicks the status item: its menu opens. False when there is none or it is
    // open already.
    bool open();
    // The person dismisses the open menu. False when none is open.
    bool close();
    // The person chooses the shown, enabled item titled `title` (or wearing it as its badge, as
    // the version item wears "Update") in the open menu: the menu
    // closes, and the item's action runs on the main loop once the choice is over. False when
    // the menu is not open or has no such item.
    bool choose(std::string_view title);

    // The keyboard highlight moves onto the shown item titled `title`; Return then performs
    // the highlighted item's action (the menu closes first). False when there is none.
    bool highlight(std::string_view title);
    bool pressReturn();

    // The pointer comes over the view of the item titled `title`, at `where` in the view's
    // bounds: the view that it leaves hears the exit, the one it enters the entry (through
    // their tracking areas). False when the open menu has no such item with a view.
    bool pointAt(std::string_view title, Point where);
    // The button goes down, the pointer drags to `where`, the button comes up: each reaches
    // the view under the pointer when the button went down.
    void mouseDown();
    void dragTo(Point where);
    void mouseUp();

    // The menu as the simulation prints it: "menu:" and one indented line per shown item: its
    // accessibility label or title, its badge in brackets, " (disabled)" for an item that
    // cannot be chosen; "---" for a separator.
    static std::string describe(const Menu& menu);

private:
    std::shared_ptr<Menu> openMenu() const;
    MenuItem* shownItem(const Menu& menu, std::string_view title) const;

    SimInterfaceObjects& objects_;
    Scheduler& scheduler_;
    std::weak_ptr<View> hovered_;
    std::weak_ptr<View> pressed_;
    Point pointer_{0, 0};
};

} // namespace platform::sim
