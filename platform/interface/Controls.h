#pragma once

// The views that show content of their own: labels, push buttons and image views. Main thread
// only.

#include "platform/Image.h"
#include "platform/Screens.h"
#include "platform/interface/Color.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One line (or more) of text that is not edited.
class Label final : public View {
public:
    // `screens` measures the text; it outlives the label.
    explicit Label(Screens& screens, std::string text = {});

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color color);
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment alignment) { alignment_ = alignment; }
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode) { lineBreakMode_ = mode; }
    // 0: no limit.
    std::int64_t maximumNumberOfLines() const { return maximumLines_; }
    void setMaximumNumberOfLines(std::int64_t lines) { maximumLines_ = lines; }
    // The width the whole text takes in one line, in the label's font.
    double fittingWidth() const;
    // How much the label resists being made shorter than its text (1000: required).
    double verticalCompressionResistance() const { return compressionResistance_; }
    void setVerticalCompressionResistance(double priority) { compressionResistance_ = priority; }

    // The text's lines when it is set `width` points wide: each paragraph ("\n" ends one) broken
    // between words where the next word would not fit (word wrapping; a word wider than the
    // width takes a line of its own), at most `maximumNumberOfLines` of them.
    std::vector<std::string> lines(double width) const;
    // As wide as its longest line and as high as its lines in the font's line height.
    SwitcherCore::Size fittingSize(double width) const override;

private:
    Screens& screens_;
    std::string text_;
    Font font_;
    Color textColor_ = Color::system(SystemColor::label);
    TextAlignment alignment_ = TextAlignment::natural;
    LineBreakMode lineBreakMode_ = LineBreakMode::wordWrapping;
    std::int64_t maximumLines_ = 0;
    double compressionResistance_ = 750;
};

enum class BezelStyle : std::uint8_t { rounded, regularSquare, borderless };
enum class ControlSize : std::uint8_t { regular, small, mini, large };

// The key-equivalent characters of the keys that choose buttons.
inline constexpr std::string_view returnKeyEquivalent = "\r";
inline constexpr std::string_view enterKeyEquivalent = "\x03";
inline constexpr std::string_view escapeKeyEquivalent = "\x1b";

// A push button: its title, and the action it performs when it is clicked or its key
// equivalent is typed in its window.
class Button final : public View {
public:
    // `screens` measures the title; it outlives the button.
    explicit Button(Screens& screens, std::string title = {}, std::function<void()> action = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // Clicks the button: its action runs when it is enabled and shown. True when it ran.
    bool performClick();

    // The character that clicks it (say "\r" for Return), and the modifier flags that go with
    // it (EventFlags); empty: none.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    std::uint64_t keyEquivalentModifierMask() const { return keyModifiers_; }
    void setKeyEquivalentModifierMask(std::uint64_t flags) { keyModifiers_ = flags; }

    const Font& font() const { return font_; }
    void setFont(Font font) { font_ = font; }
    BezelStyle bezelStyle() const { return bezel_; }
    void setBezelStyle(BezelStyle style) { bezel_ = style; }
    ControlSize controlSize() const { return controlSize_; }
    void setControlSize(ControlSize size) { controlSize_ = size; }
    bool isBordered() const { return bezel_ != BezelStyle::borderless; }
    const std::optional<Color>& bezelColor() const { return bezelColor_; }
    void setBezelColor(std::optional<Color> color) { bezelColor_ = std::move(color); }
    const std::optional<Color>& contentTintColor() const { return tintColor_; }
    void setContentTintColor(std::optional<Color> color) { tintColor_ = std::move(color); }
    // How prominently the button's tint shows (the system's raw value; 0: automatic).
    std::int64_t tintProminence() const { return tintProminence_; }
    void setTintProminence(std::int64_t prominence) { tintProminence_ = prominence; }

    // The title's width and one line plus the bezel's padding for the control size.
    SwitcherCore::Size fittingSize(double width) const override;

private:
    Screens& screens_;
    std::string title_;
    std::function<void()> action_;
    bool enabled_ = true;
    std::string keyEquivalent_;
    std::uint64_t keyModifiers_ = 0;
    Font font_{};
    BezelStyle bezel_ = BezelStyle::rounded;
    ControlSize controlSize_ = ControlSize::regular;
    std::optional<Color> bezelColor_;
    std::optional<Color> tintColor_;
    std::int64_t tintProminence_ = 0;
};

// Visits the shown buttons in the tree of `view` in order (not the views inside a button, nor any
// under a hidden view) until `visit` answers true: that button, or none.
Button* visitShownButtons(View& view, const std::function<bool(Button&)>& visit);

// How an image view fits its image into its bounds.
enum class ImageScaling : std::int64_t {
    proportionallyDown = 0,
    axesIndependently = 1,
    none = 2,
    proportionallyUpOrDown = 3,
};

class ImageView final : public View {
public:
    using View::View;

    const std::shared_ptr<const Image>& image() const { return image_; }
    // Marks the view for display when the image object changes.
    void setImage(std::shared_ptr<const Image> image);
    ImageScaling imageScaling() const { return scaling_; }
    void setImageScaling(ImageScaling scaling) { scaling_ = scaling; }

private:
    std::shared_ptr<const Image> image_;
    ImageScaling scaling_ = ImageScaling::proportionallyDown;
};

} // namespace platform
