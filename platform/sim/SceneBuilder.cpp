/*
 * Adds displays, Spaces, applications, windows, sheets and interface elements to a Scene, filling
 * defaults from what is already there and then passing each new spec to an optional edit callback
 * before storing it. Fresh pids, window numbers and object numbers come from a lazily built Tally
 * of the scene's largest ids and each owner's window count. The application, window, sheet and
 * element adders update the Tally after the edit, so an id the edit chose still counts. Handing
 * out the mutable scene drops the Tally, and the next adder recounts from scratch.
 */
#include "platform/sim/SceneBuilder.h"

#include "platform/Log.h"
#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <cctype>

namespace platform::sim {

namespace {

// Launch date of the first application; each later one is 60 seconds after the one before.
constexpr double firstLaunchDate = 1'700'000'000;

} // namespace

// The new id is one above the largest present, and x is the rightmost edge so far: after one
// display spanning 0 to 1440, the next starts at x 1440.
std::uint32_t SceneBuilder::display(const std::function<void(DisplaySpec&)>& edit) {
    DisplaySpec d;
    double x = 0;
    for (const auto& other : scene_.displays) {
        d.id = std::max(d.id, other.id);
        x = std::max(x, other.frame.maxX());
    }
    d.id += 1;
    d.frame = SwitcherCore::Rect(x, 0, 1440, 900);
    d.visibleFrame = belowMenuBar(d.frame);
    d.screenNumber = PropertyValue(d.id);
    // Each display gets one new Space, numbered one past lastSpaceIn's result, and starts on it.
    const std::uint64_t space = lastSpaceIn(scene_);
    d.spaces = {space + 1};
    d.currentSpace = space + 1;
    if (edit) {
        edit(d);
    }
    scene_.displays.push_back(std::move(d));
    return scene_.displays.back().id;
}

// Returns 0 and adds nothing when no display has this id.
std::uint64_t SceneBuilder::space(std::uint32_t display) {
    const std::uint64_t space = lastSpaceIn(scene_);
    for (auto& d : scene_.displays) {
        if (d.id == display) {
            d.spaces.push_back(space + 1);
            return space + 1;
        }
    }
    return 0;
}

// Counts lazily from the whole scene; on an empty scene the starting values make the first adders
// yield pid 501, window 100 and firstInterfaceObject.
const SceneBuilder::Tally& SceneBuilder::tally() const {
    if (!tally_) {
        Tally counts;
        for (const auto& p : scene_.processes) {
            counts.lastPid = std::max(counts.lastPid, p.pid);
        }
        for (const auto& w : scene_.windows) {
            counts.lastWindowNumber = std::max(counts.lastWindowNumber, w.number);
            counts.lastObject = std::max(counts.lastObject, w.object);
            ++counts.windowsOf[w.owner];
        }
        for (const auto& e : scene_.elements) {
            counts.lastObject = std::max(counts.lastObject, e.object);
        }
        tally_ = std::move(counts);
    }
    return *tally_;
}

SceneBuilder::Tally& SceneBuilder::counts() {
    tally();
    return *tally_;
}

void SceneBuilder::counted(const WindowSpec& window) {
    Tally& counts = this->counts();
    counts.lastWindowNumber = std::max(counts.lastWindowNumber, window.number);
    counts.lastObject = std::max(counts.lastObject, window.object);
    ++counts.windowsOf[window.owner];
}

std::int32_t SceneBuilder::application(std::string name,
                                       const std::function<void(ProcessSpec&)>& edit) {
    ProcessSpec p;
    p.pid = tally().lastPid + 1;
    p.launchDate = firstLaunchDate + 60.0 * static_cast<double>(scene_.processes.size());
    // For "Text Edit" the identifier is "local.sim.textedit", with non-alphanumerics dropped and
    // letters lowercased, and the path is "/Applications/Text Edit.app". An empty name leaves all
    // four fields unset.
    if (!name.empty()) {
        std::string identifier = "local.sim.";
        for (char c : name) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                identifier.push_back(
                    static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            }
        }
        p.bundleIdentifier = identifier;
        p.bundlePath = "/Applications/" + name + ".app";
        p.icon = name;
        // Moved only after the identifier, path and icon have used it.
        p.name = std::move(name);
    }
    if (edit) {
        edit(p);
    }
    // The max keeps lastPid from dropping when edit picks a lower pid.
    counts().lastPid = std::max(counts().lastPid, p.pid);
    scene_.processes.push_back(std::move(p));
    return scene_.processes.back().pid;
}

std::uint32_t SceneBuilder::nextWindowNumber() const {
    return tally().lastWindowNumber + 1;
}

std::uint64_t SceneBuilder::nextObject() const {
    return tally().lastObject + 1;
}

std::uint32_t SceneBuilder::window(std::int32_t pid, std::string title,
                                   const std::function<void(WindowSpec&)>& edit) {
    WindowSpec w;
    w.number = nextWindowNumber();
    w.owner = pid;
    w.title = std::move(title);
    w.object = nextObject();
    w.remoteNumber = w.object;
    auto found = tally().windowsOf.find(pid);
    auto siblings = found != tally().windowsOf.end() ? found->second : 0;
    // Each earlier window of the owner shifts this one 30 points right and down, wrapping after
    // ten: an owner's twelfth window (11 earlier) starts at the origin plus 110, 70.
    double step = 30.0 * static_cast<double>(siblings % 10);
    SwitcherCore::Point origin{0, menuBarHeight};
    // Without displays the window keeps WindowSpec's default Spaces.
    if (!scene_.displays.empty()) {
        const auto& d = scene_.displays.front();
        origin = d.visibleFrame.origin;
        w.spaces = {d.currentSpace};
    }
    w.frame = SwitcherCore::Rect(origin.x + 80 + step, origin.y + 40 + step, 800, 600);
    if (edit) {
        edit(w);
    }
    // Counted after edit, so an edited number, object or owner is what the next adder sees.
    counted(w);
    scene_.windows.push_back(std::move(w));
    return scene_.windows.back().number;
}

std::uint32_t SceneBuilder::dialog(std::int32_t pid, std::string title,
                                   const std::function<void(WindowSpec&)>& edit) {
    // The dialog changes come before the caller's edit, so the caller can still override them; the
    // cascaded origin stays.
    return window(pid, std::move(title), [&](WindowSpec& w) {
        w.subrole = "AXDialog";
        w.frame.size = SwitcherCore::Size{440, 220};
        if (edit) {
            edit(w);
        }
    });
}

// Returns 0 when no window has this number. The sheet is centred on its host, 28 points below the
// host's top and at most 500 wide: under an 800-wide host at x 80 it spans 230 to 730.
std::uint32_t SceneBuilder::sheet(std::uint32_t parent, std::string title,
                                  const std::function<void(WindowSpec&)>& edit) {
    auto host = std::find_if(scene_.windows.begin(), scene_.windows.end(),
                             [&](const auto& w) { return w.number == parent; });
    if (host == scene_.windows.end()) {
        return 0;
    }
    WindowSpec w;
    w.number = nextWindowNumber();
    w.owner = host->owner;
    w.title = std::move(title);
    w.object = nextObject();
    w.remoteNumber = w.object;
    w.role = "AXSheet";
    w.subrole.clear();
    w.closeButton.present = false;
    w.parent = parent;
    w.layer = host->layer;
    w.spaces = host->spaces;
    double width = std::min(500.0, host->frame.width());
    w.frame = SwitcherCore::Rect(host->frame.minX() + (host->frame.width() - width) / 2,
                                 host->frame.minY() + 28, width, 240);
    if (edit) {
        edit(w);
    }
    counted(w);
    // The index is taken before inserting, because the insert can move the vector's storage;
    // inserting there puts the sheet just in front of its host.
    auto position = host - scene_.windows.begin();
    scene_.windows.insert(scene_.windows.begin() + position, std::move(w));
    return scene_.windows[static_cast<std::size_t>(position)].number;
}

std::uint64_t SceneBuilder::element(std::int32_t pid, std::string role,
                                    const std::function<void(ElementSpec&)>& edit) {
    ElementSpec e;
    e.owner = pid;
    e.object = nextObject();
    e.remoteNumber = e.object;
    e.role = std::move(role);
    if (edit) {
        edit(e);
    }
    // Keeps lastObject at or above an object chosen by edit.
    counts().lastObject = std::max(counts().lastObject, e.object);
    scene_.elements.push_back(std::move(e));
    return scene_.elements.back().object;
}

// Sets the focus on every entry with this pid that is not terminated; with no match nothing
// changes.
void SceneBuilder::focusElement(std::int32_t pid, std::int32_t owner, std::uint64_t object) {
    for (auto& p : scene_.processes) {
        if (p.pid == pid && !p.terminated) {
            p.focusedElement = ObjectReference{owner, object};
        }
    }
}

ProcessSpec& SceneBuilder::processSpec(std::int32_t pid) {
    // The non-const scene() drops the tally, since the caller gets a reference it may edit.
    auto found = findRunning(scene(), pid);
    if (found == scene_.processes.end()) {
        fatal("SceneBuilder: no running process " + std::to_string(pid));
    }
    return *found;
}

WindowSpec& SceneBuilder::windowSpec(std::uint32_t number) {
    auto found = findWindowIn(scene(), number);
    if (found == scene_.windows.end()) {
        fatal("SceneBuilder: no window " + std::to_string(number));
    }
    return *found;
}

// Each symbol is kept once, in first-seen order.
void SceneBuilder::missingSymbol(std::string_view symbol) {
    if (std::find(scene_.missingSymbols.begin(), scene_.missingSymbols.end(), symbol) ==
        scene_.missingSymbols.end()) {
        scene_.missingSymbols.emplace_back(symbol);
    }
}

} // namespace platform::sim
