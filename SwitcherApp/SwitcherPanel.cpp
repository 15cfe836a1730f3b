/*
 * Shows the switcher panel on the main thread, driven by `InputFrame`s posted through a mailbox.
 * `apply` drops stale frames, lays out pooled `WindowCard`s when the session or snapshot changes,
 * moves the selection, and reveals the panel once `holdDuration` has passed since the session
 * began. When a session ends with a commit, the panel stays for a hand-off period with clicks
 * passing through before `dismiss` resets all state; otherwise it is dismissed at once. While
 * visible, it publishes the card geometry to the input thread as a pointer surface. It also keeps
 * thumbnail requests matched to the cards in the scrolled viewport.
 */
#include "SwitcherApp/SwitcherPanel.h"

#include "platform/Log.h"
#include "platform/Utf8.h"
#include "platform/interface/Color.h"
#include "platform/interface/Text.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace SwitcherApp {

using platform::Color;
using platform::Rect;
using platform::SystemColor;
using SwitcherCore::CardLayout;
using SwitcherCore::PointerSurface;

namespace {

// White space and line breaks as the system trims them: the separators of every script, the
// control characters from tab to carriage return, and the next-line character.
bool isSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` without the white space and line breaks around it.
std::string_view trimmed(std::string_view text) {
    // `begin` starts past the end and `end` at zero, so empty or all-space text gives `begin >=
    // end` and an empty view. Otherwise `begin` is the first content byte and `end` the byte after
    // the last content character; for example, "  ab " gives 2 and 4, so "ab".
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const platform::Utf8Step step = platform::decodeUtf8(text.substr(i));
        if (!isSpaceOrNewline(step.codePoint)) {
            begin = std::min(begin, i);
            end = i + step.length;
        }
        i += step.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

} // namespace

// ---- PassivePanel

std::shared_ptr<PassivePanel> PassivePanel::make(platform::InterfaceObjects& system) {
    // The zero frame is a placeholder; `layoutCards` gives the panel its real frame for each
    // session.
    auto panel =
        std::make_shared<PassivePanel>(system, Rect(0, 0, 0, 0), platform::nonactivatingPanelStyle,
                                       platform::BackingStore::buffered, false);
    panel->configure(switcherSettings());
    return panel;
}

// A non-activating floating panel at pop-up menu level that joins all spaces and applications,
// stays out of the window cycle and does not animate.
platform::PanelSettings PassivePanel::switcherSettings() {
    platform::PanelSettings settings;
    settings.opaque = false;
    settings.backgroundColor = Color::system(SystemColor::clear);
    settings.hasShadow = true;
    settings.hidesOnDeactivate = false;
    settings.floatingPanel = true;
    settings.level = platform::popUpMenuWindowLevel;
    settings.collectionBehavior = platform::canJoinAllSpaces | platform::stationaryWindow |
                                  platform::ignoresWindowCycle | platform::canJoinAllApplications;
    settings.becomesKeyOnlyIfNeeded = true;
    settings.animationBehavior = platform::WindowAnimationBehavior::none;
    settings.releasedWhenClosed = false;
    settings.accessibilityLabel = std::string(SwitcherPresenter::panelLabel);
    return settings;
}

// ---- WindowCard

WindowCard::WindowCard(platform::Screens& screens, const CardTypography& typography, Rect frame)
    : FlippedView(frame), appIcon_(std::make_shared<platform::ImageView>()),
      appName_(std::make_shared<platform::Label>(screens)),
      title_(std::make_shared<platform::Label>(screens)),
      preview_(std::make_shared<platform::ImageView>()) {
    appName_->setFont({typography.fontSize, CardTypography::nameWeight});
    title_->setFont({typography.fontSize, CardTypography::titleWeight});
    for (const auto& label : {appName_, title_}) {
        label->setLineBreakMode(platform::LineBreakMode::truncatingTail);
        label->setMaximumNumberOfLines(1);
        label->setTextColor(Color::system(SystemColor::label));
        addSubview(label);
    }
    preview_->setImageScaling(platform::ImageScaling::proportionallyDown);
    addSubview(appIcon_);
    addSubview(preview_);
    setAccessibilityElement(true);
    // The button role, with the label and help set in `configure`, lets assistive applications
    // announce each card.
    setAccessibilityRole("AXButton");
}

void WindowCard::configure(const WindowRecord& record) {
    // The fitting width is measured only when the name changes; `layoutTexts` reuses the cached
    // value.
    if (appName_->text() != record.applicationName) {
        appName_->setText(record.applicationName);
        appNameWidth_ = std::ceil(appName_->fittingWidth());
    }
    const std::string_view shownTitle = trimmed(record.title);
    // The title shows only when its trimmed form is non-empty and differs from the trimmed
    // application name. For example, a window titled " Notes " in "Notes" hides its title. When
    // shown, the untrimmed title is displayed.
    const bool showsTitle = !shownTitle.empty() && shownTitle != trimmed(record.applicationName);
    title_->setText(showsTitle ? record.title : std::string());
    title_->setHidden(!showsTitle);
    layoutTexts();
    updateTextColors();

    appIcon_->setImage(record.icon);
    // The application icon doubles as the fallback preview. `setPreview(nullptr)` shows it and
    // drops any thumbnail from the card's previous use.
    fallbackIcon_ = record.icon;
    setPreview(nullptr);

    setAccessibilityLabel(showsTitle ? record.applicationName + ", " + record.title
                                     : record.applicationName);
    if (record.kind == WindowRecord::Kind::application) {
        setAccessibilityHelp("Running application with no open windows");
    } else if (record.minimized) {
        setAccessibilityHelp("Minimized window");
    } else {
        setAccessibilityHelp(std::nullopt);
    }
}

void WindowCard::setPreview(std::shared_ptr<const platform::Image> image) {
    // The frame and scaling are redone only when switching between a thumbnail and the fallback
    // icon, since the two use different geometry.
    const bool fallback = image == nullptr;
    if (fallback != showingFallback_) {
        showingFallback_ = fallback;
        layoutPreview();
    }
    preview_->setImage(fallback ? fallbackIcon_ : std::move(image));
}

void WindowCard::placeIcon() {
    // All layout helpers return early until metrics are set; the presenter sets metrics before
    // calling them.
    if (!metrics_) {
        return;
    }
    const double size = SwitcherCore::CardMetrics::iconSize;
    // The icon is centred vertically within the header height, then shifted down and right by the
    // margin.
    appIcon_->setFrame(Rect(margin, (metrics_->headerHeight() - size) / 2 + margin, size, size));
}

void WindowCard::layoutPreview() {
    if (!metrics_) {
        return;
    }
    const Rect area(previewInset, metrics_->previewY(), metrics_->thumbnailWidth(),
                    metrics_->thumbnailHeight());
    if (!showingFallback_) {
        preview_->setFrame(area);
        preview_->setImageScaling(platform::ImageScaling::proportionallyDown);
        return;
    }
    // The fallback icon is centred in the preview area at `fallbackIconSize` and may scale up,
    // while thumbnails only shrink.
    const double size = metrics_->fallbackIconSize();
    preview_->setFrame(Rect(area.midX() - size / 2, area.midY() - size / 2, size, size));
    preview_->setImageScaling(platform::ImageScaling::proportionallyUpOrDown);
}

void WindowCard::layoutTexts() {
    if (!metrics_) {
        return;
    }
    const double available = metrics_->cardWidth() - metrics_->appNameX() - margin;
    const double gap = title_->isHidden() ? 0 : nameTitleGap;
    // With the title hidden, the name takes all available width. Otherwise it gets at most half of
    // what remains after the gap, and no more than its measured width, so a short name leaves more
    // room for the title. For example, 300 available with an 8-point gap caps the name at 146.
    const double nameWidth =
        title_->isHidden() ? available : std::min(std::floor((available - gap) / 2), appNameWidth_);
    const double y = (metrics_->headerHeight() - metrics_->textHeight()) / 2 + margin;
    appName_->setFrame(Rect(metrics_->appNameX(), y, nameWidth, metrics_->textHeight()));
    // The title starts after the name and the gap; its width is clamped at zero when the name
    // fills the card.
    const double x = gap + appName_->frame().maxX();
    title_->setFrame(
        Rect(x, y, std::max(metrics_->cardWidth() - margin - x, 0.0), metrics_->textHeight()));
}

void WindowCard::updateTextColors() {
    const Color color =
        Color::system(selected_ ? SystemColor::alternateSelectedControlText : SystemColor::label);
    // Converts to device RGB when possible, keeping the system colour if conversion gives no
    // value.
    const Color device = color.usingDeviceRGB().value_or(color);
    appName_->setTextColor(device);
    title_->setTextColor(device);
}

void WindowCard::setSelected(bool selected) {
    // Unchanged selection does nothing, so repeated calls neither redisplay nor repeat
    // accessibility updates.
    if (selected_ == selected) {
        return;
    }
    selected_ = selected;
    setNeedsDisplay(true);
    setAccessibilitySelected(selected);
    updateTextColors();
}

void WindowCard::draw(platform::GraphicsContext& context) const {
    if (!selected_) {
        return;
    }
    // Only the selected card draws. The shape is inset by 2 so the 3-point stroke, centred on the
    // path, stays within the bounds.
    const Rect shape = bounds().inset(2, 2);
    context.fillRoundedRect(shape, 9, Color::system(SystemColor::selectedContentBackground));
    context.strokeRoundedRect(shape, 9, Color::system(SystemColor::keyboardFocusIndicator), 3);
}

// ---- WindowCardPool

WindowCardPool::WindowCardPool(platform::Scheduler& scheduler, platform::Screens& screens,
                               CardTypography typography, std::shared_ptr<platform::View> content)
    : scheduler_(scheduler), screens_(screens), typography_(typography),
      content_(std::move(content)) {}

// Trims cards from the end or appends hidden ones to the content view; existing cards keep their
// positions, so their indices stay stable. A negative count is fatal.
void WindowCardPool::prepare(std::int64_t count) {
    scheduler_.assertMainThread("WindowCardPool.prepare");
    if (count < 0) {
        platform::fatal("WindowCardPool.prepare: a negative count of cards");
    }
    const auto wanted = static_cast<std::size_t>(count);
    while (cards_.size() > wanted) {
        cards_.back()->removeFromSuperview();
        cards_.pop_back();
    }
    cards_.reserve(wanted);
    while (cards_.size() < wanted) {
        auto card = std::make_shared<WindowCard>(screens_, typography_, Rect(0, 0, 0, 0));
        card->setHidden(true);
        content_->addSubview(card);
        cards_.push_back(std::move(card));
    }
}

// ---- SwitcherPresenter: set-up and delivery

std::shared_ptr<SwitcherPresenter>
SwitcherPresenter::make(const platform::Host& host, std::shared_ptr<PresenterDriver> input,
                        std::shared_ptr<PreviewProvider> thumbnails,
                        std::shared_ptr<PassivePanel> panel) {
    // Construction must happen on the main thread because it builds views and the panel.
    host.scheduler.assertMainThread("SwitcherPresenter.init");
    auto presenter = std::make_shared<SwitcherPresenter>(Private{}, host, std::move(input),
                                                         std::move(thumbnails), std::move(panel));
    presenter->start();
    return presenter;
}

// Uses the given panel or makes a fresh one. The view tree is the backdrop holding the scroll view
// (content inside) and the empty-state label, and it becomes the panel's content.
SwitcherPresenter::SwitcherPresenter(Private, const platform::Host& host,
                                     std::shared_ptr<PresenterDriver> input,
                                     std::shared_ptr<PreviewProvider> thumbnails,
                                     std::shared_ptr<PassivePanel> panel)
    : scheduler_(host.scheduler), screens_(host.screens), system_(host.interfaceObjects),
      typography_(CardTypography::read(host.screens)), input_(std::move(input)),
      thumbnails_(std::move(thumbnails)),
      panel_(panel ? std::move(panel) : PassivePanel::make(host.interfaceObjects)),
      backdrop_(SwitcherBackdrop::make(host.workspace, Rect(0, 0, 0, 0))),
      scroll_(std::make_shared<platform::ScrollView>()), content_(std::make_shared<FlippedView>()),
      emptyLabel_(std::make_shared<platform::Label>(host.screens, std::string(emptyText))) {
    scroll_->setBorderType(platform::BorderType::none);
    scroll_->setDrawsBackground(false);
    scroll_->contentView().setDrawsBackground(false);
    scroll_->setHasVerticalScroller(false);
    scroll_->setHasHorizontalScroller(false);
    scroll_->setAutoresizingMask(platform::Autoresizing::width | platform::Autoresizing::height);
    scroll_->setDocumentView(content_);
    backdrop_->addSubview(scroll_);

    emptyLabel_->setFont({typography_.fontSize, CardTypography::titleWeight});
    emptyLabel_->setTextColor(Color::system(SystemColor::label));
    emptyLabel_->setAlignment(platform::TextAlignment::center);
    emptyLabel_->setHidden(true);
    backdrop_->addSubview(emptyLabel_);

    panel_->setContentView(backdrop_);
}

void SwitcherPresenter::start() {
    // Runs after construction because `weak_from_this` is empty inside a constructor. Every hook
    // holds only a weak reference.
    const std::weak_ptr<SwitcherPresenter> weak = weak_from_this();
    thumbnails_->onChange = [weak](std::optional<std::uint32_t> windowID) {
        if (auto self = weak.lock()) {
            self->previewChanged(windowID);
        }
    };
    platform::ClipView& clip = scroll_->contentView();
    // Bounds-change notifications must be on for scrolling to reach `viewportScrolled`.
    clip.setPostsBoundsChangedNotifications(true);
    scrollObserver_ = clip.observeBoundsChanges(scheduler_.mainLoop(), [weak] {
        if (auto self = weak.lock()) {
            self->viewportScrolled();
        }
    });
    // The mailbox delivers posted frames on the main loop, where `apply` runs.
    inbox_ = platform::Mailbox<InputFrame>(scheduler_.mainLoop(), [weak](const InputFrame& frame) {
        if (auto self = weak.lock()) {
            self->apply(frame);
        }
    });
}

void SwitcherPresenter::post(InputFrame frame) {
    // Posting before `start` has created the mailbox is fatal.
    if (!inbox_) {
        platform::fatal("SwitcherPresenter.post: no delivery source to wake the main thread");
    }
    inbox_.post(std::move(frame));
}

WindowCardPool& SwitcherPresenter::cardPool() {
    // The pool is created on first use.
    if (!cardPool_) {
        cardPool_ = std::make_unique<WindowCardPool>(scheduler_, screens_, typography_, content_);
    }
    return *cardPool_;
}

WindowCard* SwitcherPresenter::card(std::int64_t index) const {
    // Returns null before the pool exists or for an index outside it.
    if (!cardPool_ || index < 0 || static_cast<std::size_t>(index) >= cardPool_->cards().size()) {
        return nullptr;
    }
    return cardPool_->cards()[static_cast<std::size_t>(index)].get();
}

bool SwitcherPresenter::isCurrent(const InputFrame& frame) const {
    const std::uint64_t continuity = input_->continuity().load(std::memory_order_acquire);
    const std::uint64_t stamp = input_->displayStamp().load(std::memory_order_acquire);
    // A frame counts only when its continuity is odd and both its continuity and stamp equal the
    // driver's current values, read with acquire ordering. For example, continuity 7 against 7
    // passes, while any even continuity fails.
    return (frame.continuity & 1) != 0 && frame.continuity == continuity && frame.stamp == stamp;
}

// ---- Applying frames

void SwitcherPresenter::apply(const InputFrame& frame) {
    if (!isCurrent(frame)) {
        return;
    }
    if (frame.active && lastFrame_ && !lastFrame_->active) {
        dismiss(); // a new session follows one whose panel is still handing off
    }
    // Computed before `lastFrame_` is replaced. After the dismiss above, `lastFrame_` is empty, so
    // this is false.
    const bool sameSession = lastFrame_ && lastFrame_->session == frame.session;
    lastFrame_ = frame;

    if (frame.active && frame.display) {
        // A frame for a displayed, active session cancels any pending hand-off and makes the panel
        // take clicks again.
        handoffTimer_.cancel();
        panel_->setIgnoresMouseEvents(false);
        // A new session start time or snapshot revision triggers a full relayout and clears the
        // selection; otherwise only the selection moves.
        if (sessionBeganAt_ != frame.beganAt || snapshotRevision_ != frame.snapshot->revision()) {
            if (sessionBeganAt_ != frame.beganAt) {
                // A reveal armed for an earlier session would find this one and do nothing.
                revealTimer_.cancel();
            }
            sessionBeganAt_ = frame.beganAt;
            selectedIndex_.reset();
            layoutCards(frame);
        }
        const auto windowCount = static_cast<std::int64_t>(frame.snapshot->windows().size());
        // An empty snapshot has no card to select.
        if (windowCount > 0) {
            selectCard(frame.index, windowCount);
        }
        // The reveal comes at `beganAt + holdDuration`. For example, a start at 100.0 with a 0.2
        // hold at uptime 100.05 arms a 0.15 s timer. A pending timer is kept, so later frames do
        // not push the reveal back.
        const double delay = frame.beganAt + holdDuration - scheduler_.clock().uptimeSeconds();
        if (delay <= 0) {
            revealTimer_.cancel();
            reveal(frame);
        } else if (!revealTimer_) {
            revealTimer_ = scheduler_.mainLoop().makeTimer(
                delay, 0, [weak = weak_from_this(), beganAt = frame.beganAt] {
                    if (auto self = weak.lock()) {
                        self->revealDue(beganAt);
                    }
                });
        }
        return;
    }

    // An inactive frame dismisses unless it ends the same session, with a commit, while the panel
    // is visible.
    if (!sameSession || !panel_->isVisible() || !frame.commit) {
        dismiss();
        return;
    }
    const PresentationCommit commit = *frame.commit;
    const double hold = input_->handoffDelay(commit.intent, commit.committedAt);
    // Written as `!(hold > 0)` so zero, negative and NaN delays all dismiss.
    if (!(hold > 0)) {
        dismiss();
        return;
    }
    // Hand-off: the cards stay as they are while the activation finishes, and clicks reach the
    // windows underneath.
    revealTimer_.cancel();
    // The pointer surface is withdrawn and thumbnail capture stopped, since the cards no longer
    // take input.
    withdrawPointerSurface();
    panel_->setIgnoresMouseEvents(true);
    thumbnails_->setVisible({}, std::nullopt);
    // The timer carries the commit so `handoffExpired` can check that no other frame has replaced
    // it.
    handoffTimer_ = scheduler_.mainLoop().makeTimer(hold, 0, [weak = weak_from_this(), commit] {
        if (auto self = weak.lock()) {
            self->handoffExpired(commit.intent, commit.committedAt);
        }
    });
}

void SwitcherPresenter::reveal(const InputFrame& frame) {
    // The panel is ordered front before publishing because `publishPointerSurface` requires a
    // visible panel.
    backdrop_->setPresented(true);
    updatePreviews();
    panel_->orderFrontRegardless();
    publishPointerSurface(frame);
}

void SwitcherPresenter::revealDue(double beganAt) {
    revealTimer_.cancel();
    // The timer may fire after the session changed or its frame went stale, so the last frame must
    // still be active, from the same start and current.
    if (lastFrame_ && lastFrame_->active && lastFrame_->beganAt == beganAt &&
        isCurrent(*lastFrame_)) {
        reveal(*lastFrame_);
    }
}

void SwitcherPresenter::handoffExpired(std::uint64_t intent, double committedAt) {
    // Dismisses only if the last frame still ends with this same commit.
    if (lastFrame_ && !lastFrame_->active && lastFrame_->commit &&
        *lastFrame_->commit == PresentationCommit{intent, committedAt}) {
        dismiss();
    }
}

void SwitcherPresenter::layoutCards(const InputFrame& frame) {
    const WindowSnapshot& snapshot = *frame.snapshot;
    const auto windowCount = static_cast<std::int64_t>(snapshot.windows().size());
    WindowCardPool& pool = cardPool();
    // `sessionCount` keeps the largest window count seen this session, and the pool never shrinks
    // below `preparedCount`. For example, 5 windows then 3 keep 5 cards, with the extras hidden.
    pool.sessionCount = std::max(pool.sessionCount.value_or(0), windowCount);
    pool.prepare(std::max(pool.preparedCount, *pool.sessionCount));
    // New cards need the input thread to take a surface again, even one equal to the last: the
    // driver withdraws its surface when its list changes.
    publishedPointerSurface_.reset();
    // Without a display, only the pool is sized; no geometry is kept.
    if (!frame.display) {
        return;
    }
    const CardLayout& layout = frame.display->layout;
    layout_ = layout;
    snapshotRevision_ = snapshot.revision();

    const Rect area = frame.display->area;
    // Centres the panel in the display area. For example, an area centred at (960, 540) with an
    // 800 × 400 layout gives origin (560, 340).
    panel_->setFrame(Rect(area.midX() - layout.width() / 2,
                          area.midY() - layout.visibleHeight() / 2, layout.width(),
                          layout.visibleHeight()),
                     false);
    content_->setFrame(Rect(0, 0, layout.width(), layout.contentHeight()));
    // An empty snapshot hides the cards and shows the centred empty-state label instead.
    scroll_->setHidden(windowCount == 0);
    emptyLabel_->setHidden(windowCount != 0);
    const double textHeight = layout.metrics().textHeight();
    emptyLabel_->setFrame(Rect(CardLayout::padding, (layout.visibleHeight() - textHeight) / 2,
                               layout.width() - 2 * CardLayout::padding, textHeight));

    const auto& cards = pool.cards();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        WindowCard& card = *cards[i];
        const auto index = static_cast<std::int64_t>(i);
        // Every card is deselected; the caller has already cleared `selectedIndex_`, so
        // `selectCard` sets the selection afresh.
        card.setSelected(false);
        if (index >= windowCount) {
            card.setHidden(true);
            continue;
        }
        card.setHidden(false);
        // Metrics must come before the layout helpers, which return early without them.
        // `configure` then re-lays the texts with the measured name width.
        card.setMetrics(layout.metrics());
        card.placeIcon();
        card.layoutPreview();
        card.layoutTexts();
        card.configure(snapshot.windows()[i]);
        const SwitcherCore::Point origin = layout.origin(index);
        card.setFrame(Rect(origin.x, origin.y, layout.cardWidth(), layout.cardHeight()));
    }
    // Every relayout starts scrolled to the top.
    scroll_->contentView().scrollToPoint({0, 0});
}

void SwitcherPresenter::selectCard(std::int64_t index, std::int64_t windowCount) {
    if (selectedIndex_ == index) {
        return;
    }
    // The pool may hold more cards than the session has windows: only a window's card counts.
    WindowCard* selected = index < windowCount ? card(index) : nullptr;
    if (selected == nullptr) {
        return;
    }
    if (selectedIndex_) {
        if (WindowCard* previous = card(*selectedIndex_)) {
            previous->setSelected(false);
        }
    }
    selected->setSelected(true);
    selectedIndex_ = index;
    // Scrolls the card into view with a margin around it, then notifies assistive applications
    // that the selection changed.
    content_->scrollRectToVisible(selected->frame().inset(-selectionMargin, -selectionMargin));
    system_.postAccessibilityNotification(*selected, platform::selectedChildrenChangedNotification);
}

// ---- Previews

void SwitcherPresenter::updatePreviews() {
    // Nothing is requested before a layout exists or outside an active session.
    if (!lastFrame_ || !lastFrame_->active || !layout_) {
        return;
    }
    const WindowSnapshot& snapshot = *lastFrame_->snapshot;
    const auto windowCount = static_cast<std::int64_t>(snapshot.windows().size());
    std::vector<std::int64_t> visible = layout_->visibleIndices(scroll_->contentView().bounds());
    // The layout may count more cards than the snapshot has windows.
    std::erase_if(visible, [&](std::int64_t index) { return index >= windowCount; });

    std::vector<std::uint32_t> ids;
    ids.reserve(visible.size());
    // The selected window's id goes first. This relies on `visible` being in ascending order, as
    // `binary_search` requires.
    if (selectedIndex_ && std::binary_search(visible.begin(), visible.end(), *selectedIndex_)) {
        ids.push_back(snapshot.windows()[static_cast<std::size_t>(*selectedIndex_)].id);
    }
    for (const std::int64_t index : visible) {
        if (index != selectedIndex_) {
            ids.push_back(snapshot.windows()[static_cast<std::size_t>(index)].id);
        }
    }
    // The capture resolution comes from the frame's display, or none without one.
    thumbnails_->setVisible(ids, lastFrame_->display
                                     ? std::optional(lastFrame_->display->captureResolution)
                                     : std::nullopt);

    // Cards that left the viewport go back to their icon before the new visible set replaces
    // `previewIndices_`.
    for (const std::int64_t index : previewIndices_) {
        if (!std::binary_search(visible.begin(), visible.end(), index)) {
            if (WindowCard* gone = card(index)) {
                gone->setPreview(nullptr);
            }
        }
    }
    previewIndices_ = std::move(visible);
    for (const std::int64_t index : previewIndices_) {
        if (WindowCard* shown = card(index)) {
            shown->setPreview(
                thumbnails_->image(snapshot.windows()[static_cast<std::size_t>(index)].id));
        }
    }
}

void SwitcherPresenter::previewChanged(std::optional<std::uint32_t> windowID) {
    if (!panel_->isVisible() || !lastFrame_ || !lastFrame_->active) {
        return;
    }
    const WindowSnapshot& snapshot = *lastFrame_->snapshot;
    const auto windowCount = static_cast<std::int64_t>(snapshot.windows().size());
    auto refresh = [&](std::int64_t index) {
        if (WindowCard* shown = card(index)) {
            shown->setPreview(
                thumbnails_->image(snapshot.windows()[static_cast<std::size_t>(index)].id));
        }
    };
    // No id means every shown card is refreshed. Otherwise the id is looked up and its card
    // refreshed only when it is currently shown.
    if (!windowID) {
        for (const std::int64_t index : previewIndices_) {
            if (index < windowCount) {
                refresh(index);
            }
        }
        return;
    }
    const std::int64_t* found = snapshot.indexByID().find(*windowID);
    if (found != nullptr &&
        std::binary_search(previewIndices_.begin(), previewIndices_.end(), *found)) {
        refresh(*found);
    }
}

void SwitcherPresenter::clearPreviews() {
    // Returns every card with a preview to its fallback icon and forgets the shown set.
    for (const std::int64_t index : previewIndices_) {
        if (WindowCard* shown = card(index)) {
            shown->setPreview(nullptr);
        }
    }
    previewIndices_.clear();
}

void SwitcherPresenter::viewportScrolled() {
    // Scrolling moves card positions on screen, so the pointer surface and the visible previews
    // both follow.
    if (panel_->isVisible() && lastFrame_ && lastFrame_->active) {
        publishPointerSurface(*lastFrame_);
        updatePreviews();
    }
}

// ---- The pointer surface

void SwitcherPresenter::publishPointerSurface(const InputFrame& frame) {
    // Publishes only for a visible panel, an active and current frame and a known layout.
    if (!panel_->isVisible() || !frame.active || !layout_ || !isCurrent(frame)) {
        return;
    }
    // Pointer locations have their origin at the top left of the first screen.
    const Rect onScreen =
        panel_->convertRectToScreen(scroll_->convertRectToWindow(scroll_->bounds()));
    const std::vector<platform::Screen> screens = screens_.screens();
    // Flips to top-left origin coordinates. For example, a first-screen maxY of 1080 and a
    // viewport whose maxY is 700 give y = 380.
    const double top = screens.empty() ? 0 : screens.front().frame.maxY();
    const Rect viewport(onScreen.minX(), top - onScreen.maxY(), onScreen.width(),
                        onScreen.height());
    PointerSurface surface(frame.session, viewport, *layout_,
                           scroll_->contentView().bounds().minY());
    // An unchanged surface is not sent again; `layoutCards` and `withdrawPointerSurface` clear the
    // stored one to force a resend.
    if (publishedPointerSurface_ == surface) {
        return;
    }
    publishedPointerSurface_ = surface;
    // The surface carries the incremented version. `pointerSession` is zeroed before the install
    // is queued on the input thread, and the queued block keeps only a weak reference to the
    // driver.
    const std::uint64_t version =
        input_->pointerVersion().fetch_add(1, std::memory_order_acq_rel) + 1;
    input_->pointerSession().store(0, std::memory_order_release);
    input_->performOnInputThread(
        [input = std::weak_ptr<PresenterDriver>(input_), surface = std::move(surface), version] {
            if (auto driver = input.lock()) {
                driver->installPointerSurface(surface, version);
            }
        });
}

void SwitcherPresenter::withdrawPointerSurface() {
    // Bumps the version and zeroes the session as publishing does, then has the input thread
    // resync its motion tap. Clearing the stored surface makes the next publish always send.
    input_->pointerVersion().fetch_add(1, std::memory_order_acq_rel);
    input_->pointerSession().store(0, std::memory_order_release);
    input_->performOnInputThread([input = std::weak_ptr<PresenterDriver>(input_)] {
        if (auto driver = input.lock()) {
            driver->syncMotionTap();
        }
    });
    publishedPointerSurface_.reset();
}

// ---- Ending and rebuilding

void SwitcherPresenter::dismiss() {
    // Resets every piece of session state and hides the panel, leaving the pool at its prepared
    // size.
    scheduler_.assertMainThread("SwitcherPresenter.dismiss");
    withdrawPointerSurface();
    revealTimer_.cancel();
    handoffTimer_.cancel();
    panel_->setIgnoresMouseEvents(false);
    panel_->orderOut();
    sessionBeganAt_.reset();
    selectedIndex_.reset();
    backdrop_->setPresented(false);
    thumbnails_->setVisible({}, std::nullopt);
    clearPreviews();
    lastFrame_.reset();
    layout_.reset();
    snapshotRevision_.reset();
    WindowCardPool& pool = cardPool();
    pool.sessionCount.reset();
    pool.prepare(pool.preparedCount);
}

void SwitcherPresenter::rebuildPanel() {
    scheduler_.assertMainThread("SwitcherPresenter.rebuildPanel");
    // A session in hand-off is ended first. Then the backdrop moves from the old panel to a
    // replacement at the same frame, and the old panel is closed only after the replacement holds
    // it. A current active session is revealed again, which also republishes the pointer surface.
    if (lastFrame_ && !lastFrame_->active) {
        dismiss();
    }
    withdrawPointerSurface();
    const bool wasVisible = panel_->isVisible();
    const Rect frame = panel_->frame();
    panel_->orderOut();
    backdrop_->setPresented(false);
    panel_->setContentView(nullptr);

    auto replacement = PassivePanel::make(system_);
    replacement->setFrame(frame, false);
    replacement->setContentView(backdrop_);
    panel_->close();
    panel_ = std::move(replacement);

    if (wasVisible && lastFrame_ && lastFrame_->active && isCurrent(*lastFrame_)) {
        reveal(*lastFrame_);
    }
}

} // namespace SwitcherApp
