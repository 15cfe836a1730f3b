/*
 * Runs the first-run setup window from the permission flags that its callbacks report.
 * SetupProgress turns those flags and a remembered "Not Now" into the current step.
 * SetupIntroduction keeps that step and derives it again on present, refresh and primary clicks,
 * and render pushes the step's texts into the labels, buttons and step indicator, then fits the
 * window to them. The window and its views are built once, on the first present. A reset step
 * means finished or closed: refresh and both buttons then do nothing until the next present.
 */
#include "SwitcherApp/SetupIntroduction.h"

#include "platform/InterfaceObjects.h"
#include "platform/interface/Application.h"
#include "platform/interface/Color.h"
#include "platform/interface/Text.h"

#include <cmath>
#include <string>

namespace SwitcherApp {

using platform::Color;
using platform::Font;
using platform::FontWeight;
using platform::Rect;
using platform::SystemColor;

// ---- SetupProgress

SetupProgress::Step SetupProgress::derivedStep(bool accessibility, bool previews) const {
    // Accessibility comes first whatever the previews flag says: (false, true) gives the
    // Accessibility step.
    if (!accessibility) {
        return Step::accessibility;
    }
    // For example (true, false) gives the previews step, but after "Not Now" it gives the try
    // instead.
    return previews || previewsDeferred ? Step::trySwitching : Step::previews;
}

void SetupProgress::deferPreviews(bool accessibility) {
    // Without a step, or on any other step, the deferral is ignored and nothing changes.
    if (step != Step::previews) {
        return;
    }
    previewsDeferred = true;
    // If Accessibility went missing, the user goes back to that step, and the deferral set above
    // still skips previews once it returns.
    step = accessibility ? Step::trySwitching : Step::accessibility;
}

// ---- SetupStepIndicator

SetupStepIndicator::SetupStepIndicator() {
    // Exposed as a progress indicator whose value is accessibilityValue.
    setAccessibilityElement(true);
    setAccessibilityRole("AXProgressIndicator");
    // Sets the accessibility label and requests a redraw already at construction.
    setStep(0);
}

void SetupStepIndicator::setStep(std::size_t step) {
    // Clamps to the last index, so a step of 7 becomes 2 and titles[step_] and the three centres
    // in draw stay in range.
    step_ = std::min<std::size_t>(step, titles.size() - 1);
    // For example, step_ 1 reads "Step 2 of 3: Window previews"; the total of three is written
    // out.
    setAccessibilityLabel("Step " + std::to_string(step_ + 1) +
                          " of 3: " + std::string(titles[step_]));
    redraw();
}

void SetupStepIndicator::draw(platform::GraphicsContext& context) const {
    // In the view's own coordinates, y growing upwards: the dots on one line 42 points up.
    const double width = bounds().size.width;
    const double middle = width / 2;
    // The outer dots sit 64 points in from each edge. A width of 452 gives centres 64, 226 and
    // 388.
    const double centres[] = {64, middle, width - 64};
    constexpr double y = 42;
    constexpr double radius = 11;
    const Color accent = Color::system(SystemColor::controlAccent);
    const Color separator = Color::system(SystemColor::separator);
    const auto line = [&](double from, double to, bool done) {
        // Each line is 1.5 high and centred on the dots' line. The max keeps a narrow view from
        // getting a negative width.
        context.fillRoundedRect(Rect(from, y - 0.75, std::max(0.0, to - from), 1.5), 0,
                                done ? accent : separator);
    };
    // The lines stop 5 points short of each 11-point circle: 64 + 11 + 5 = 80, and middle ± (11 +
    // 5). A line takes the accent colour once the step after it is reached.
    line(80, middle - 16, step_ >= 1);
    line(middle + 16, width - 80, step_ >= 2);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const Rect circle(centres[i] - radius, y - radius, 2 * radius, 2 * radius);
        // Done steps are filled, the current one has a 2-point accent ring, and later ones have a
        // 1-point separator ring.
        if (i < step_) {
            context.fillRoundedRect(circle, radius, accent);
        } else if (i == step_) {
            context.strokeRoundedRect(circle, radius, accent, 2);
        } else {
            context.strokeRoundedRect(circle, radius, separator, 1);
        }
        const Color number = i < step_    ? Color::system(SystemColor::alternateSelectedControlText)
                             : i == step_ ? accent
                                          : Color::system(SystemColor::secondaryLabel);
        context.drawText(std::to_string(i + 1), circle, Font{12, FontWeight::semibold}, number,
                         platform::TextAlignment::center);
        const bool current = i == step_;
        // Each title sits in a band 20 high at the bottom of the view, 128 wide and centred under
        // its dot, and the current one is bold.
        context.drawText(titles[i], Rect(centres[i] - 64, 0, 128, 20),
                         Font{11, current ? FontWeight::semibold : FontWeight::regular},
                         Color::system(current ? SystemColor::label : SystemColor::secondaryLabel),
                         platform::TextAlignment::center);
    }
}

// ---- SetupIntroduction

const SetupIntroduction::StepText& SetupIntroduction::text(Step step) {
    // Indexed by the Step value minus one, so the order must follow the enum: accessibility,
    // previews, try.
    static const StepText texts[] = {
        {"Enable window switching",
         "Allow Accessibility so Tovaline can select and switch between your windows.",
         "In System Settings, turn on Tovaline. If it is not listed, use + to add Tovaline from "
         "Applications.",
         "Open Accessibility Settings"},
        {"Enable window previews",
         "See what is in each window and choose it at a glance. Allow Screen Recording to show "
         "previews in Tovaline.",
         "Previews are processed only on your Mac. They are never saved or uploaded.\n\nWithout "
         "this permission, you can still switch using app icons.",
         "Enable Window Previews"},
        {"Try \u2318Tab",
         "Hold \u2318 and press Tab to see your windows. Keep holding \u2318 and tap Tab to move "
         "forward, or Shift to move back. Release \u2318 to switch.",
         "Briefly press and release \u2318Tab to return to the window you just used.",
         "Start Switching"},
    };
    return texts[static_cast<std::size_t>(step) - 1];
}

std::shared_ptr<SetupIntroduction> SetupIntroduction::make(const platform::Host& host,
                                                           Callbacks callbacks) {
    return std::make_shared<SetupIntroduction>(host, std::move(callbacks));
}

SetupIntroduction::SetupIntroduction(const platform::Host& host, Callbacks callbacks)
    : host_(host), callbacks_(std::move(callbacks)),
      heading_(std::make_shared<platform::Label>(host.screens)),
      detail_(std::make_shared<platform::Label>(host.screens)),
      note_(std::make_shared<platform::Label>(host.screens)),
      indicator_(std::make_shared<SetupStepIndicator>()),
      primary_(std::make_shared<platform::Button>(host.screens)),
      later_(std::make_shared<platform::Button>(host.screens, "Not Now")) {}

SetupIntroduction::Permissions SetupIntroduction::permissions() const {
    // Without a permissions callback, both permissions count as missing, which keeps the
    // Accessibility step.
    return callbacks_.permissions ? callbacks_.permissions() : Permissions{};
}

void SetupIntroduction::present() {
    host_.scheduler.assertMainThread("SetupIntroduction.present");
    // A new presentation forgets "Not Now", so missing previews are offered again.
    progress_.previewsDeferred = false;
    const Permissions now = permissions();
    progress_.step = progress_.derivedStep(now.accessibility, now.previews);
    // The window is built before render, which needs it to size the window.
    if (!window_) {
        buildWindow();
    }
    render();
    window_->makeKeyAndOrderFront();
    host_.interfaceObjects.application().activate(true);
}

bool SetupIntroduction::bringUpToDate() {
    const Permissions now = permissions();
    const Step step = progress_.derivedStep(now.accessibility, now.previews);
    // An unchanged step renders nothing and reports false.
    if (step == progress_.step) {
        return false;
    }
    progress_.step = step;
    render();
    return true;
}

void SetupIntroduction::refresh() {
    host_.scheduler.assertMainThread("SetupIntroduction.refresh");
    // A finished or closed introduction is not brought back by refresh.
    if (progress_.step) {
        bringUpToDate();
    }
}

void SetupIntroduction::primaryClicked() {
    host_.scheduler.assertMainThread("SetupIntroduction.primaryClicked");
    // A stale step, for example Accessibility granted while step 1 was shown, is only replaced on
    // this click. The click does not act on what it showed.
    if (!progress_.step || bringUpToDate()) {
        return;
    }
    switch (*progress_.step) {
    case Step::accessibility:
        if (callbacks_.requestAccessibility) {
            callbacks_.requestAccessibility();
        }
        break;
    case Step::previews:
        if (callbacks_.requestPreviews) {
            callbacks_.requestPreviews();
        }
        break;
    case Step::trySwitching:
        if (callbacks_.completed) {
            callbacks_.completed();
        }
        // Reset before hiding, so later refreshes and clicks do nothing until the next present.
        progress_.step.reset();
        if (window_) {
            window_->orderOut();
        }
        host_.interfaceObjects.application().hide();
        break;
    }
}

void SetupIntroduction::laterClicked() {
    host_.scheduler.assertMainThread("SetupIntroduction.laterClicked");
    // Passes the current Accessibility flag, so a lost permission leads back to step 1.
    progress_.deferPreviews(permissions().accessibility);
    render();
}

void SetupIntroduction::windowWillClose(platform::Window&) {
    host_.scheduler.assertMainThread("SetupIntroduction.windowWillClose");
    progress_.step.reset();
}

void SetupIntroduction::render() {
    if (!progress_.step) {
        return;
    }
    const Step step = *progress_.step;
    // The indicator counts from 0, so the steps 1 to 3 map to 0 to 2.
    indicator_->setStep(static_cast<std::size_t>(step) - 1);
    // "Not Now" is offered on the previews step only.
    later_->setHidden(step != Step::previews);
    const StepText& texts = text(step);
    heading_->setText(std::string(texts.heading));
    detail_->setText(std::string(texts.detail));
    note_->setText(std::string(texts.note));
    primary_->setTitle(std::string(texts.primary));
    // Called on every render that shows a step, including each presentation.
    if (callbacks_.presented) {
        callbacks_.presented(step);
    }
    if (!window_) {
        return;
    }
    // The window fits the stack; its top left corner stays where it was.
    const double stackWidth = contentWidth - 2 * margin;
    // Rounded up to whole points. With stackWidth 452, a fitting height of 301.4 becomes 302 and
    // the window becomes 350 high.
    const double stackHeight = std::ceil(stack_->fittingSize(stackWidth).height);
    const double height = stackHeight + 2 * margin;
    const Rect before = window_->frame();
    // With y growing upwards, the new origin is the old top minus the new height. A top of 700 and
    // a height of 350 give an origin y of 350.
    window_->setFrame(Rect(before.origin.x, before.maxY() - height, contentWidth, height), true);
    // Puts the stack a margin below the top of the content.
    stack_->setFrame(Rect(margin, height - margin - stackHeight, stackWidth, stackHeight));
    stack_->layout();
}

void SetupIntroduction::buildWindow() {
    // The height of 360 is replaced by the first render.
    window_ = std::make_shared<platform::Window>(
        host_.interfaceObjects, Rect(0, 0, contentWidth, 360),
        platform::titledWindowStyle | platform::closableWindowStyle,
        platform::BackingStore::buffered, false);
    window_->setTitle("Tovaline");
    platform::PanelSettings settings;
    // Kept on close, so a later present reuses the same window_.
    settings.releasedWhenClosed = false;
    settings.animationBehavior = platform::WindowAnimationBehavior::none;
    window_->configure(std::move(settings));
    // shared_from_this needs the introduction to be owned by a shared_ptr, as make provides. The
    // delegate role routes the close button to windowWillClose.
    window_->setDelegate(shared_from_this());
    auto content = std::make_shared<platform::View>();
    window_->setContentView(content);

    auto icon = std::make_shared<platform::ImageView>(Rect(0, 0, 40, 40));
    platform::InterfaceObjects& system = host_.interfaceObjects;
    auto image = system.imageNamed("Tovaline");
    // Falls back to the application icon when no named image exists.
    icon->setImage(image ? image : system.application().applicationIconImage());
    icon->setImageScaling(platform::ImageScaling::proportionallyDown);
    icon->setAccessibilityLabel("Tovaline");

    heading_->setFont(Font{22, FontWeight::semibold});
    detail_->setFont(Font{14, FontWeight::regular});
    note_->setFont(Font{12, FontWeight::regular});
    note_->setTextColor(Color::system(SystemColor::secondaryLabel));
    for (const auto& label : {heading_, detail_, note_}) {
        // No line limit and full resistance to compression, so the fitting height includes all the
        // wrapped text.
        label->setMaximumNumberOfLines(0);
        label->setVerticalCompressionResistance(1000);
    }
    auto header = std::make_shared<platform::StackView>(platform::StackOrientation::horizontal);
    header->setAlignment(platform::StackAlignment::centerY);
    header->setSpacing(12);
    header->addArrangedSubview(icon);
    header->addArrangedSubview(heading_, true);

    // Weak captures keep the buttons, which the introduction owns, from keeping it alive.
    primary_->setAction([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->primaryClicked();
        }
    });
    primary_->setBezelStyle(platform::BezelStyle::rounded);
    primary_->setControlSize(platform::ControlSize::large);
    primary_->setFont(Font{15, FontWeight::regular});
    primary_->setBezelColor(Color::system(SystemColor::controlAccent));
    // Tint prominence is set only on operating system major version 26 or later.
    if (host_.screenCapture.operatingSystemMajorVersion() >= 26) {
        primary_->setTintProminence(2);
    }
    later_->setAction([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->laterClicked();
        }
    });
    later_->setBezelStyle(platform::BezelStyle::borderless);
    later_->setContentTintColor(Color::system(SystemColor::secondaryLabel));
    auto buttons = std::make_shared<platform::StackView>(platform::StackOrientation::horizontal);
    buttons->setSpacing(12);
    buttons->setAlignment(platform::StackAlignment::centerY);
    buttons->addArrangedSubview(later_);
    buttons->addArrangedSubview(std::make_shared<platform::View>(), true);
    buttons->addArrangedSubview(primary_);

    stack_ = std::make_shared<platform::StackView>(platform::StackOrientation::vertical);
    stack_->setAlignment(platform::StackAlignment::width);
    stack_->setSpacing(18);
    for (const std::shared_ptr<platform::View>& view :
         {std::shared_ptr<platform::View>(indicator_), std::shared_ptr<platform::View>(header),
          std::shared_ptr<platform::View>(detail_), std::shared_ptr<platform::View>(note_),
          std::shared_ptr<platform::View>(buttons)}) {
        stack_->addArrangedSubview(view);
    }
    content->addSubview(stack_);

    // Tab moves between the two buttons in both directions.
    later_->setNextKeyView(primary_);
    primary_->setNextKeyView(later_);
    window_->setInitialFirstResponder(nullptr);
    const auto screens = host_.screens.screens();
    // Centred on the first screen when one exists; otherwise the window stays at its initial
    // origin.
    if (!screens.empty()) {
        window_->center(screens.front());
    }
}

} // namespace SwitcherApp
