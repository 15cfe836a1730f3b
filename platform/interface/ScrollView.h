#pragma once

// Scroll views and the clip views through which they show their documents. Main thread only.

#include "platform/interface/View.h"

#include <cstdint>
#include <memory>

namespace platform {

// The visible part of a scroll view's document: its bounds origin is the scroll offset, in the
// document's coordinates. Flipped exactly when the document is.
class ClipView final : public View {
public:
    using View::View;

    bool isFlipped() const override;
    // The document view: this view's only subview; null when there is none.
    View* documentView() const;
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
    // Shows the document from `origin`, kept within the document's frame.
    void scrollToPoint(Point origin);
    // The origin `scrollToPoint` would take for `origin`.
    Point constrainScrollPoint(Point origin) const;

private:
    bool drawsBackground_ = true;
};

enum class BorderType : std::uint8_t { none, line, bezel, groove };

// A view that shows part of a document view through its clip view, which fills it (this
// system's scroll views have no scrollers of their own to draw).
class ScrollView final : public View {
public:
    explicit ScrollView(Rect frame = {});

    ClipView& contentView() const { return *clip_; }
    View* documentView() const { return clip_->documentView(); }
    // Puts `view` in the clip view in place of the previous document.
    void setDocumentView(std::shared_ptr<View> view);

    BorderType borderType() const { return border_; }
    void setBorderType(BorderType border) { border_ = border; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
    bool hasVerticalScroller() const { return verticalScroller_; }
    void setHasVerticalScroller(bool has) { verticalScroller_ = has; }
    bool hasHorizontalScroller() const { return horizontalScroller_; }
    void setHasHorizontalScroller(bool has) { horizontalScroller_ = has; }

private:
    std::shared_ptr<ClipView> clip_;
    BorderType border_ = BorderType::bezel;
    bool drawsBackground_ = true;
    bool verticalScroller_ = false;
    bool horizontalScroller_ = false;
};

} // namespace platform
