#pragma once

// Alerts: a message with buttons, run modally in a window of its own. Main thread only.

#include "platform/interface/Controls.h"
#include "platform/interface/Window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class InterfaceObjects;

enum class AlertStyle : std::int64_t { warning = 0, informational = 1, critical = 2 };

// A message with buttons in a window of its own, run modally. Its first button's key equivalent
// is Return and it is the window's default button; a later button titled "Cancel" takes Escape.
// A button ends the modal run of the alert's window with its response.
class Alert {
public:
    // `system` outlives the alert.
    explicit Alert(InterfaceObjects& system);
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    AlertStyle alertStyle() const { return style_; }
    void setAlertStyle(AlertStyle style) { style_ = style; }
    const std::string& messageText() const { return message_->text(); }
    void setMessageText(std::string text);
    const std::string& informativeText() const { return informative_->text(); }
    void setInformativeText(std::string text);
    // Adds a button after the others (shown right to left).
    std::shared_ptr<Button> addButton(std::string title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    Window& window() const { return *window_; }

    // Runs the alert's window modally until a button (or the application) ends the run; the
    // window goes off screen again. Answers the run's response.
    std::int64_t runModal();

private:
    void layout();

    InterfaceObjects& system_;
    AlertStyle style_ = AlertStyle::warning;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Label> message_;
    std::shared_ptr<Label> informative_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

} // namespace platform
