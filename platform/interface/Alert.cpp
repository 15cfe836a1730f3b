/*
 * Builds an alert as a fixed-width window whose content is a vertical stack: the bold message, the
 * smaller informative text, then each button in the order added. A button's action ends the
 * application's modal run with a response fixed by the button's position, and only while the
 * alert's window is the innermost modal window. runModal lays the window out, hands it to the
 * application's modal run, and orders it out when that run returns.
 */
#include "platform/interface/Alert.h"

#include "platform/InterfaceObjects.h"
#include "platform/interface/Application.h"
#include "platform/interface/StackView.h"
#include "platform/interface/Text.h"

#include <utility>

namespace platform {

Alert::Alert(InterfaceObjects& system)
    : system_(system), window_(std::make_shared<Window>(system, Rect(0, 0, 260, 120), 0,
                                                        BackingStore::buffered, false)),
      message_(std::make_shared<Label>(system.screens())),
      informative_(std::make_shared<Label>(system.screens())) {
    window_->setAccessibilitySubrole(std::string(dialogSubrole));
    PanelSettings settings;
    settings.hidesOnDeactivate = false;
    settings.animationBehavior = WindowAnimationBehavior::alertPanel;
    settings.releasedWhenClosed = false;
    window_->configure(std::move(settings));
    message_->setFont(Font{13, FontWeight::bold});
    message_->setAlignment(TextAlignment::center);
    informative_->setFont(Font{11, FontWeight::regular});
    informative_->setAlignment(TextAlignment::center);
    auto content = std::make_shared<StackView>(StackOrientation::vertical);
    content->setSpacing(8);
    content->addArrangedSubview(message_);
    content->addArrangedSubview(informative_);
    window_->setContentView(content);
}

void Alert::setMessageText(std::string text) {
    message_->setText(std::move(text));
}

void Alert::setInformativeText(std::string text) {
    informative_->setText(std::move(text));
}

std::shared_ptr<Button> Alert::addButton(std::string title) {
    auto button = std::make_shared<Button>(system_.screens(), std::move(title));
    // Responses count up from ModalResponse::firstButton in the order buttons are added, so the
    // third button answers firstButton + 2.
    const std::int64_t response =
        ModalResponse::firstButton + static_cast<std::int64_t>(buttons_.size());
    // The action captures the system and a raw window pointer, not the alert, so it owns nothing;
    // the modalWindow check makes a click outside this window's own modal run do nothing.
    InterfaceObjects& system = system_;
    Window* window = window_.get();
    button->setAction([&system, window, response] {
        Application& application = system.application();
        if (application.modalWindow() == window) {
            application.stopModal(response);
        }
    });
    // Only the first button takes Return and becomes the default; a later one gets Escape only
    // when its title is exactly "Cancel".
    if (buttons_.empty()) {
        button->setKeyEquivalent(std::string(returnKeyEquivalent));
        window_->setDefaultButton(button);
    } else if (button->title() == "Cancel") {
        button->setKeyEquivalent(std::string(escapeKeyEquivalent));
    }
    buttons_.push_back(button);
    // The cast relies on the content view still being the StackView set in the constructor;
    // replacing it through window() breaks this.
    auto* content = static_cast<StackView*>(window_->contentView().get());
    content->addArrangedSubview(button);
    return button;
}

void Alert::layout() {
    constexpr double width = 260;
    constexpr double margin = 20;
    auto* content = static_cast<StackView*>(window_->contentView().get());
    // The width stays 260 and the origin is kept; the height is the stack's fitting height at 220
    // wide plus 20 above and below.
    const double height = content->fittingSize(width - 2 * margin).height + 2 * margin;
    window_->setFrame(Rect(window_->frame().origin.x, window_->frame().origin.y, width, height),
                      false);
    content->setFrame(Rect(0, 0, width, height));
    content->layout();
    // With no screens the window keeps its current origin.
    const auto screens = system_.screens().screens();
    if (!screens.empty()) {
        window_->center(screens.front());
    }
}

std::int64_t Alert::runModal() {
    // Layout runs on every modal run, so text and buttons set after construction are measured.
    layout();
    const std::int64_t response = system_.application().runModal(*window_);
    window_->orderOut();
    return response;
}

} // namespace platform
