#pragma once

// The system's status bar and the items the application puts there. Main thread only.

#include "platform/Image.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Menu;

// The button of a status item in the menu bar: an image, or a title when it has none.
struct StatusBarButton {
    std::shared_ptr<const Image> image;
    bool imageIsTemplate = false;
    std::string title;
    std::optional<std::string> toolTip;
    std::optional<std::string> accessibilityLabel;
};

// An item of the system's status bar, with the menu its button opens.
class StatusItem {
public:
    // A length that fits the item's content.
    static constexpr double variableLength = -1;

    explicit StatusItem(double length) : length_(length) {}

    double length() const { return length_; }
    StatusBarButton& button() { return button_; }
    const StatusBarButton& button() const { return button_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }

private:
    double length_;
    StatusBarButton button_;
    std::shared_ptr<Menu> menu_;
};

// The system's status bar: the items the application put there, for as long as it holds them.
class StatusBar {
public:
    std::shared_ptr<StatusItem> statusItem(double length);
    // The items that live, oldest first.
    std::vector<std::shared_ptr<StatusItem>> items() const;

private:
    mutable std::vector<std::weak_ptr<StatusItem>> items_;
};

} // namespace platform
