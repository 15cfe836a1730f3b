#pragma once

// The switcher panel and what drives it.
//
// The interface objects: the non-activating panel that floats above every application on every
// Space (PassivePanel), its flipped document view (FlippedView), one card per switchable
// destination (WindowCard) and the pool that makes cards ahead of time (WindowCardPool).
//
// The presenter (SwitcherPresenter) turns the input driver's frames into the panel on the main
// thread: it lays out one card per session window on the session's display, reveals the panel
// 0.12 seconds after the session began (so a brief Command-Tab never shows it), follows the
// selection, the scroll position and the previews of the visible cards, tells the input thread
// what the panel shows for pointer hit-testing, and hides the panel when the session ends — after
// a short hand-off while a committed activation finishes.

#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/InputFrame.h"
#include "SwitcherApp/PresenterDriver.h"
#include "SwitcherApp/PreviewProvider.h"
#include "SwitcherApp/SwitcherBackdrop.h"
#include "SwitcherApp/WindowModel.h"
#include "core/InputNavigation.h"
#include "core/Layout.h"
#include "platform/Host.h"
#include "platform/InterfaceObjects.h"
#include "platform/Runtime.h"
#include "platform/interface/Controls.h"
#include "platform/interface/ScrollView.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace SwitcherApp {

// A panel that never becomes the key or main window, so showing it leaves the active
// application active.
class PassivePanel final : public platform::Panel {
public:
    using Panel::Panel;

    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }

    // A zero-sized, non-activating, buffered panel with the switcher's settings.
    static std::shared_ptr<PassivePanel> make(platform::InterfaceObjects& system);
    // The switcher's settings: clear and shadowed, floating at the pop-up menu level on every
    // Space, never hidden on deactivation, without animation, kept when closed.
    static platform::PanelSettings switcherSettings();
};

// A view whose origin is at the top left, y growing downwards.
class FlippedView : public platform::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// One card: the application's icon and name and the window's title in a header, and below
// them the window's preview or, without one, the application's icon at a larger size.
class WindowCard final : public FlippedView {
public:
    // `screens` measures the name; it outlives the card.
    WindowCard(platform::Screens& screens, const CardTypography& typography, platform::Rect frame);

    // Shows `record`: name, title when it says more than the name, icon, accessibility label
    // and help. Resets the preview area to the icon.
    void configure(const WindowRecord& record);
    // Shows `image` in the preview area, or the application's icon when there is none.
    void setPreview(std::shared_ptr<const platform::Image> image);
    // The geometry the card lays itself out with; without it the card keeps its layout.
    const std::optional<SwitcherCore::CardMetrics>& metrics() const { return metrics_; }
    void setMetrics(std::optional<SwitcherCore::CardMetrics> metrics) { metrics_ = metrics; }
    // Places the icon in the header.
    void placeIcon();
    void layoutPreview();
    void layoutTexts();
    // Both labels in the colour for the selection state.
    void updateTextColors();
    // Draws the card as selected or not: marks it for redraw, sets its accessibility state and
    // its text colours. Nothing when it already is.
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }

    // Draws the selection.
    void draw(platform::GraphicsContext& context) const override;

    const platform::ImageView& appIcon() const { return *appIcon_; }
    const platform::Label& appName() const { return *appName_; }
    const platform::Label& title() const { return *title_; }
    const platform::ImageView& preview() const { return *preview_; }
    // The name's width in one line, rounded up.
    double appNameWidth() const { return appNameWidth_; }
    bool showingFallback() const { return showingFallback_; }

    // Points between the card's edges and its parts.
    static constexpr double margin = 12;
    static constexpr double previewInset = 16;
    static constexpr double nameTitleGap = 8;

private:
    std::shared_ptr<platform::ImageView> appIcon_;
    std::shared_ptr<platform::Label> appName_;
    std::shared_ptr<platform::Label> title_;
    std::shared_ptr<platform::ImageView> preview_;
    std::shared_ptr<const platform::Image> fallbackIcon_;
    std::optional<SwitcherCore::CardMetrics> metrics_;
    double appNameWidth_ = 0;
    bool showingFallback_ = true;
    bool selected_ = false;
};

// The cards, made ahead of time and reused: the catalog's window count of them, or the most
// that the running session needed when that is more.
class WindowCardPool final {
public:
    // `content` holds the cards.
    WindowCardPool(platform::Scheduler& scheduler, platform::Screens& screens,
                   CardTypography typography, std::shared_ptr<platform::View> content);

    const std::vector<std::shared_ptr<WindowCard>>& cards() const { return cards_; }

    // The window count of the latest catalog snapshot; set by the application.
    std::int64_t preparedCount = 0;
    // The largest window count laid out in the running session; set and cleared by the
    // presenter.
    std::optional<std::int64_t> sessionCount;

    // Makes or removes cards until there are `count`; new cards are hidden. Main thread only;
    // a call elsewhere or with a negative count stops the program.
    void prepare(std::int64_t count);

private:
    platform::Scheduler& scheduler_;
    platform::Screens& screens_;
    const CardTypography typography_;
    std::shared_ptr<platform::View> content_;
    std::vector<std::shared_ptr<WindowCard>> cards_;
};

class SwitcherPresenter final : public std::enable_shared_from_this<SwitcherPresenter> {
    struct Private {};

public:
    // Seconds after a session's begin before its panel shows.
    static constexpr double holdDuration = 0.12;
    // Points kept visible around the selected card when it is scrolled into view.
    static constexpr double selectionMargin = 8;
    // The panel's accessibility label.
    static constexpr std::string_view panelLabel = "Tovaline";
    // The text shown for a session without windows.
    static constexpr std::string_view emptyText = "No windows";

    // A presenter over `input` and `thumbnails`. Without `panel` it builds its own. Main
    // thread only.
    static std::shared_ptr<SwitcherPresenter> make(const platform::Host& host,
                                                   std::shared_ptr<PresenterDriver> input,
                                                   std::shared_ptr<PreviewProvider> thumbnails,
                                                   std::shared_ptr<PassivePanel> panel = nullptr);

    SwitcherPresenter(Private, const platform::Host& host, std::shared_ptr<PresenterDriver> input,
                      std::shared_ptr<PreviewProvider> thumbnails,
                      std::shared_ptr<PassivePanel> panel);
    SwitcherPresenter(const SwitcherPresenter&) = delete;
    SwitcherPresenter& operator=(const SwitcherPresenter&) = delete;

    // Hands a frame to the main thread, replacing one not yet applied. Any thread (the input
    // thread in practice); never blocks on the main thread and allocates nothing.
    void post(InputFrame frame);

    // Hides the panel and forgets the session. Main thread only.
    void dismiss();
    // Replaces the panel (after a change of Space), showing the new one when the old one was
    // on screen for a current session. Main thread only.
    void rebuildPanel();

    // The reusable cards, made on first use. Main thread only.
    WindowCardPool& cardPool();
    // The last frame applied. Main thread only.
    const std::optional<InputFrame>& lastFrame() const { return lastFrame_; }
    // Whether the input driver has not moved on since `frame`: input is still enabled, in the
    // same continuity, with the same session state. Any thread.
    bool isCurrent(const InputFrame& frame) const;

    // What the presenter shows. Main thread only.
    const std::shared_ptr<PassivePanel>& panel() const { return panel_; }
    const SwitcherBackdrop& backdrop() const { return *backdrop_; }
    const platform::ScrollView& scroll() const { return *scroll_; }
    const FlippedView& content() const { return *content_; }
    const platform::Label& emptyLabel() const { return *emptyLabel_; }
    std::optional<std::int64_t> selectedIndex() const { return selectedIndex_; }
    const std::optional<SwitcherCore::PointerSurface>& publishedPointerSurface() const {
        return publishedPointerSurface_;
    }

private:
    void start();
    void apply(const InputFrame& frame);
    void layoutCards(const InputFrame& frame);
    void selectCard(std::int64_t index, std::int64_t windowCount);
    void reveal(const InputFrame& frame);
    void revealDue(double beganAt);
    void handoffExpired(std::uint64_t intent, double committedAt);
    void updatePreviews();
    void previewChanged(std::optional<std::uint32_t> windowID);
    void viewportScrolled();
    void publishPointerSurface(const InputFrame& frame);
    void withdrawPointerSurface();
    // Every card showing a preview goes back to its icon.
    void clearPreviews();
    WindowCard* card(std::int64_t index) const;

    platform::Scheduler& scheduler_;
    platform::Screens& screens_;
    platform::InterfaceObjects& system_;
    const CardTypography typography_;

    // Frames on their way to the main thread; a newer one replaces one not yet applied.
    platform::Mailbox<InputFrame> inbox_;

    const std::shared_ptr<PresenterDriver> input_;
    const std::shared_ptr<PreviewProvider> thumbnails_;
    std::shared_ptr<PassivePanel> panel_;
    std::shared_ptr<SwitcherBackdrop> backdrop_;
    std::shared_ptr<platform::ScrollView> scroll_;
    std::shared_ptr<FlippedView> content_;
    std::shared_ptr<platform::Label> emptyLabel_;
    std::unique_ptr<WindowCardPool> cardPool_;

    std::optional<std::uint64_t> snapshotRevision_;
    std::optional<double> sessionBeganAt_;
    std::optional<std::int64_t> selectedIndex_;
    std::optional<SwitcherCore::CardLayout> layout_;
    std::optional<InputFrame> lastFrame_;
    platform::Timer revealTimer_;
    platform::Timer handoffTimer_;
    std::unique_ptr<platform::ViewObservation> scrollObserver_;
    std::optional<SwitcherCore::PointerSurface> publishedPointerSurface_;
    // Indices of the cards whose previews are requested and shown, ascending.
    std::vector<std::int64_t> previewIndices_;
};

} // namespace SwitcherApp
