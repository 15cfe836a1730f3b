#pragma once

// The first-run setup window: three steps that lead the user through the two permissions and a
// first try — allow Accessibility (without it nothing can be switched), optionally allow Screen
// Recording for previews, and try Command-Tab. The window follows the real permission state:
// whenever a permission may have changed, the step is derived again. The application delegate
// creates it, gives it the permission reads and requests, and records which introductions were
// shown. Main thread only.

#include "platform/Host.h"
#include "platform/interface/Controls.h"
#include "platform/interface/StackView.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SwitcherApp {

struct SetupProgress {
    enum class Step : std::uint8_t { accessibility = 1, previews = 2, trySwitching = 3 };

    // None once the introduction is finished or its window was closed.
    std::optional<Step> step;
    // The user chose "Not Now" on the previews step.
    bool previewsDeferred = false;

    // The step for the permissions: Accessibility first; then previews, unless they were put
    // off; then the try.
    Step derivedStep(bool accessibility, bool previews) const;
    // "Not Now": only on the previews step, which then gives way to the try (or to the
    // Accessibility step when that permission went missing).
    void deferPreviews(bool accessibility);
};

// The three dots of the steps with their titles, the current one marked.
class SetupStepIndicator final : public platform::View {
public:
    static constexpr std::array<std::string_view, 3> titles = {"Window switching",
                                                               "Window previews", "Try \u2318Tab"};

    SetupStepIndicator();

    // 0 to 2.
    std::size_t step() const { return step_; }
    void setStep(std::size_t step);

    // As an accessibility element: a progress indicator from 1 to 3 at the step's number.
    std::int64_t accessibilityValue() const { return static_cast<std::int64_t>(step_) + 1; }
    static constexpr std::int64_t accessibilityMinValue = 1;
    static constexpr std::int64_t accessibilityMaxValue = 3;

    // No width of its own; 58 points high.
    SwitcherCore::Size fittingSize(double width) const override { return {width, 58}; }
    void draw(platform::GraphicsContext& context) const override;

private:
    std::size_t step_ = 0;
};

class SetupIntroduction final : public platform::WindowDelegate,
                                public std::enable_shared_from_this<SetupIntroduction> {
public:
    using Step = SetupProgress::Step;
    struct Permissions {
        bool accessibility = false;
        bool previews = false;
    };
    struct Callbacks {
        std::function<Permissions()> permissions;
        std::function<void()> requestAccessibility;
        std::function<void()> requestPreviews;
        std::function<void()> completed;
        std::function<void(Step)> presented;
    };

    // The texts of a step.
    struct StepText {
        std::string_view heading;
        std::string_view detail;
        std::string_view note;
        std::string_view primary;
    };
    static const StepText& text(Step step);

    static std::shared_ptr<SetupIntroduction> make(const platform::Host& host, Callbacks callbacks);
    SetupIntroduction(const platform::Host& host, Callbacks callbacks);

    // Shows the window (built on first use) at the step of the permissions now, forgetting an
    // earlier "Not Now", in front and key; the application comes forward.
    void present();
    // The permissions may have changed: a step that is set is derived again and, when it
    // changed, shown.
    void refresh();
    // The primary button: a step that is out of date is only brought up to date; otherwise it
    // asks for Accessibility, asks for previews, or ends the introduction (completed, the
    // window goes, the application hides).
    void primaryClicked();
    // "Not Now".
    void laterClicked();

    const SetupProgress& progress() const { return progress_; }
    // Built on the first presentation; null before.
    platform::Window* window() const { return window_.get(); }
    const platform::Label& heading() const { return *heading_; }
    const platform::Label& detail() const { return *detail_; }
    const platform::Label& note() const { return *note_; }
    const platform::Button& primaryButton() const { return *primary_; }
    const platform::Button& laterButton() const { return *later_; }
    const SetupStepIndicator& stepIndicator() const { return *indicator_; }

    // platform::WindowDelegate: the window's close button ends the introduction without
    // completing it.
    void windowWillClose(platform::Window& window) override;

    static constexpr double contentWidth = 500;
    static constexpr double margin = 24;

private:
    void buildWindow();
    void render();
    // Derives the step of a set step again and shows it when it changed: true then.
    bool bringUpToDate();
    Permissions permissions() const;

    const platform::Host& host_;
    Callbacks callbacks_;
    SetupProgress progress_;
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<platform::Label> heading_;
    std::shared_ptr<platform::Label> detail_;
    std::shared_ptr<platform::Label> note_;
    std::shared_ptr<SetupStepIndicator> indicator_;
    std::shared_ptr<platform::Button> primary_;
    std::shared_ptr<platform::Button> later_;
    std::shared_ptr<platform::StackView> stack_;
};

} // namespace SwitcherApp
