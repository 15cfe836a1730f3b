/*
 * Implements labels, push buttons and image views on top of View, measuring text through the
 * Screens object each one was given. Setters that change what is drawn compare first and call
 * setNeedsDisplay only on a real change, so assigning the same value schedules no redraw. Label's
 * fittingSize relies on lines, which splits and wraps the text, and then measures each resulting
 * line again. Button's fittingSize adds bezel padding around one measured line of its title.
 */
#include "platform/interface/Controls.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform {

// ---- Labels

Label::Label(Screens& screens, std::string text) : screens_(screens), text_(std::move(text)) {}

void Label::setText(std::string text) {
    if (text != text_) {
        text_ = std::move(text);
        setNeedsDisplay(true);
    }
}

void Label::setFont(Font font) {
    if (font != font_) {
        font_ = font;
        setNeedsDisplay(true);
    }
}

void Label::setTextColor(Color color) {
    if (color != textColor_) {
        textColor_ = color;
        setNeedsDisplay(true);
    }
}

// Measures each paragraph on its own and keeps the widest, ignoring wrapping and
// maximumNumberOfLines; "a\nbcd" measures "a" and "bcd" and answers the larger.
double Label::fittingWidth() const {
    double widest = 0;
    std::string_view rest = text_;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        widest =
            std::max(widest, screens_.textWidth(rest.substr(0, end), font_.size, font_.weight));
        // With no newline left, end is npos, so the whole remainder is dropped and the loop ends;
        // a trailing newline leaves rest empty, so no empty line is measured.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return widest;
}

std::vector<std::string> Label::lines(double width) const {
    std::vector<std::string> result;
    // Empty text gives no lines at all, so fittingSize reports zero height.
    if (text_.empty()) {
        return result;
    }
    const auto measure = [this](std::string_view text) {
        return screens_.textWidth(text, font_.size, font_.weight);
    };
    // Only word and char wrapping break lines, and only at a finite width; HUGE_VAL or NaN keeps
    // each paragraph on one line. Both modes break only between words here.
    const bool wraps = std::isfinite(width) && (lineBreakMode_ == LineBreakMode::wordWrapping ||
                                                lineBreakMode_ == LineBreakMode::charWrapping);
    std::string_view rest = text_;
    for (;;) {
        const auto end = rest.find('\n');
        const std::string_view paragraph = rest.substr(0, end);
        std::string line;
        std::size_t at = 0;
        // The <= bound lets an empty paragraph, or one that ends in a space, still produce its
        // last (possibly empty) word before the npos break.
        while (at <= paragraph.size()) {
            const auto space = paragraph.find(' ', at);
            const std::string_view word =
                paragraph.substr(at, space == std::string_view::npos ? space : space - at);
            std::string candidate =
                line.empty() ? std::string(word) : line + " " + std::string(word);
            // A word that starts a line is never moved and never split, so an over-wide word stays
            // on a line of its own. Example: at width 50, with "aa bb" measuring 60, "aa" is
            // pushed and "bb" starts the next line.
            if (wraps && !line.empty() && measure(candidate) > width) {
                result.push_back(std::move(line));
                line = std::string(word);
            } else {
                line = std::move(candidate);
            }
            if (space == std::string_view::npos) {
                break;
            }
            at = space + 1;
        }
        // Each paragraph adds its last line even when it is empty, so "a\n\nb" gives three lines.
        result.push_back(std::move(line));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    // Zero or a negative value means no limit; extra lines are dropped without any ellipsis.
    if (maximumLines_ > 0 && result.size() > static_cast<std::size_t>(maximumLines_)) {
        result.resize(static_cast<std::size_t>(maximumLines_));
    }
    return result;
}

SwitcherCore::Size Label::fittingSize(double width) const {
    const std::vector<std::string> shown = lines(width);
    double widest = 0;
    for (const std::string& line : shown) {
        widest = std::max(widest, screens_.textWidth(line, font_.size, font_.weight));
    }
    // The height is the number of shown lines times one line height: three lines at 15 points give
    // 45.
    const double lineHeight = screens_.defaultLineHeight(font_.size, font_.weight);
    return {widest, lineHeight * static_cast<double>(shown.size())};
}

// ---- Buttons

Button::Button(Screens& screens, std::string title, std::function<void()> action)
    : screens_(screens), title_(std::move(title)), action_(std::move(action)) {}

void Button::setTitle(std::string title) {
    if (title != title_) {
        title_ = std::move(title);
        setNeedsDisplay(true);
    }
}

bool Button::performClick() {
    // Nothing runs when the button is disabled, is hidden or sits under a hidden view, or has no
    // action.
    if (!enabled_ || isHiddenOrHasHiddenAncestor() || !action_) {
        return false;
    }
    // The action may replace the button's own action: it runs from a copy.
    const std::function<void()> action = action_;
    action();
    return true;
}

SwitcherCore::Size Button::fittingSize(double) const {
    // The bezel's padding around one line of the title: this system's metrics.
    const double text = screens_.textWidth(title_, font_.size, font_.weight);
    const double line = screens_.defaultLineHeight(font_.size, font_.weight);
    // A borderless button is only its title, rounded up to whole points.
    if (bezel_ == BezelStyle::borderless) {
        return {std::ceil(text), std::ceil(line)};
    }
    // Large controls get 16 points on each side and 28 high; every other size gets 12 and 21.
    // Example: a 50-point title at regular size is 74 wide and max(21, ceil(line + 6)) high.
    const double padding = controlSize_ == ControlSize::large ? 16 : 12;
    const double height = controlSize_ == ControlSize::large ? 28 : 21;
    return {std::ceil(text + 2 * padding), std::max(height, std::ceil(line + 6))};
}

Button* visitShownButtons(View& view, const std::function<bool(Button&)>& visit) {
    // Only this view's own flag is checked at each level, but the descent stops here, so nothing
    // beneath a hidden view is visited.
    if (view.isHidden()) {
        return nullptr;
    }
    // A button is offered to visit, but its subviews are never searched; a false answer returns
    // null here, and the parent moves on to the next sibling.
    if (auto* button = dynamic_cast<Button*>(&view)) {
        return visit(*button) ? button : nullptr;
    }
    for (const auto& subview : view.subviews()) {
        if (Button* found = visitShownButtons(*subview, visit)) {
            return found;
        }
    }
    return nullptr;
}

// ---- Image views

void ImageView::setImage(std::shared_ptr<const Image> image) {
    // Compares pointers, not image contents: a different object with the same pixels still
    // redraws.
    if (image != image_) {
        image_ = std::move(image);
        setNeedsDisplay(true);
    }
}

} // namespace platform
