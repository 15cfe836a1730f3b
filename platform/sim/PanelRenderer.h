#pragma once

// What a person sees of a panel on the simulated desktop: as text, the form the program prints
// and tests read, and as a picture.
//
// The text form is a header line and the cards as placed, one box per card:
//
//     panel: display 1, 3 cards, selected 2
//     +--------------------------+  #==========================#  +--------------------------+
//     | Atlas                    |  # Harbor                   #  | Quill                    |
//     | Start Page               |  # Inbox                    #  |                          |
//     | preview 256x144          |  # icon                     #  | icon                     |
//     +--------------------------+  #==========================#  +--------------------------+
//
// A card is a visible accessibility element with the button role; its lines are its labels in
// order (an empty line for a hidden one) and what its preview area (its largest image view)
// shows: "preview WxH" (the image's size) when that is another image than the card's icon (its
// smallest image view), else "icon". The selected card is drawn with '#' and '='. Labels outside
// the cards (the text of an empty panel) follow the header.

#include "platform/Screens.h"
#include "platform/interface/Window.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::sim {

// The panel as text, for the display under its centre among `screens` (the first screen when
// none is; display 0 when that screen has no number). Main thread only.
std::string renderPanelText(const Panel& panel, const std::vector<Screen>& screens);

// A picture: straight (not premultiplied) RGBA, rows top first.
struct Picture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Draws the panel's views at `scale` pixels per point (a finite scale from 0.25 to 4; others
// draw at 1). Text is drawn in a small bitmap font; a bitmap with its pixels, and an image
// without pixels (an icon) as a tile in a colour of its name with its initial. Main thread only.
Picture drawPanel(const Panel& panel, double scale);

// Writes the picture as a PNG file. False with the reason in `error` when it cannot.
bool writePNG(const Picture& picture, const std::filesystem::path& file, std::string& error);

} // namespace platform::sim
