#pragma once

// The read-only bridge to the window server: one window of the public window list, the shared
// and briefly cached list of all windows with the parents of attached surfaces (sheets,
// popovers) filled in from the private window query, the on-screen check of one catalogued
// window, and the Spaces reads. A missing private function makes its read undetermined or
// empty; nothing here fails hard or writes to the window server.

#include "SwitcherApp/WindowModel.h"
#include "core/ActivationGates.h"
#include "platform/Host.h"
#include "platform/PropertyValue.h"
#include "platform/WindowServer.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace SwitcherApp {

// One window of the window-server list.
struct ServerWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    bool onScreen = false;
    // Could be a normal application window: layer 0, bounds with width and height above 0, and
    // an alpha that is missing, not a number or above 0.
    bool discoveryCandidate = false;
    // The layer; absent when missing or not an integer.
    std::optional<std::int64_t> level;
    // The window this surface is attached to, 0 for none; absent until the attachment query
    // fills it.
    std::optional<std::uint32_t> parentID;

    friend bool operator==(const ServerWindow&, const ServerWindow&) = default;

    // One entry of the window list; nothing when its number or owner pid is missing or not a
    // number of the right width. A number that is negative, fractional or too large is not a
    // number: it is never wrapped or rounded.
    static std::optional<ServerWindow> make(const platform::PropertyValue& info);

    // Whether the window server lists the record's window on screen; absent when the record has
    // no server id or the server does not list that window for the record's process.
    static std::optional<bool> visibility(platform::WindowServer& server,
                                          const WindowRecord& record);
};

// A rectangle from its dictionary form {"X", "Y", "Width", "Height"} (a window-list entry's
// bounds); nothing when the value is missing, not a dictionary, or a part is missing or not a
// finite number.
std::optional<SwitcherCore::Rect> rectFromDictionary(const platform::PropertyValue* value);

// The usable entries of a window list, in list order; nothing when it is not an array.
std::optional<std::vector<ServerWindow>> parseWindowList(const platform::PropertyValue& list);

// A catalogued window as the window server lists it alone (option 8 relative to its server
// id): the first entry that parses with the record's server id and pid, and that entry's
// bounds (absent when they do not parse). Absent when the record has no server id, the server
// gives no list, or no entry is that window.
struct ListedWindow {
    ServerWindow window;
    std::optional<SwitcherCore::Rect> bounds;
};
std::optional<ListedWindow> listedWindow(platform::WindowServer& server,
                                         const WindowRecord& record);

// The private window query that reports the parent of attached surfaces. Its seven functions
// are looked up once, when it is created; without any one of them it reports nothing.
class WindowSurfaceAttachments {
public:
    explicit WindowSurfaceAttachments(platform::WindowServer& server);

    bool available() const;
    // Window id to parent id (0 for none) for the windows the query reports for their own
    // owner; windows it does not report, or reports for another owner, have no entry.
    std::unordered_map<std::uint32_t, std::uint32_t>
    parents(std::span<const ServerWindow> windows) const;

    // Ids per query.
    static constexpr std::size_t chunkSize = 256;

private:
    const platform::WindowServer::MainConnectionIDFunction connection_;
    const platform::WindowServer::WindowQueryWindowsFunction query_;
    const platform::WindowServer::WindowQueryResultCopyWindowsFunction iterator_;
    const platform::WindowServer::WindowIteratorAdvanceFunction advance_;
    const platform::WindowServer::WindowIteratorGetWindowIDFunction windowID_;
    const platform::WindowServer::WindowIteratorGetParentIDFunction parentID_;
    const platform::WindowServer::WindowIteratorGetPIDFunction pid_;
};

// The list of all windows, shared by every reader of the catalog: one read serves all of them
// for 0.1 s. Any thread; the list read and the attachment query run outside the lock. A reader
// that finds a read under way that began less than 0.1 s ago waits for it and takes its list,
// as it would take that list from the cache once it is there, so that readers coming together
// when the cache has run out make one read between them. A read that began longer ago does not
// hold a reader up: it reads for itself, and the read that began later is the one kept.
class WindowServerInventory {
public:
    using Windows = std::shared_ptr<const std::vector<ServerWindow>>;

    explicit WindowServerInventory(const platform::Host& host);
    WindowServerInventory(const WindowServerInventory&) = delete;
    WindowServerInventory& operator=(const WindowServerInventory&) = delete;

    // Every window of every process, parents filled; null when the window server gives no list.
    Windows windows();
    // The entries of one process's windows, in list order, from the same shared list; none when
    // the window server gives no list. Costs the process's windows, not the whole list.
    std::optional<std::vector<ServerWindow>> windowsOf(std::int32_t pid);
    // The parent of one window not yet known to the catalog: 0 when the server reports none,
    // absent when the query said nothing of it.
    std::optional<std::uint32_t> parent(std::uint32_t window, std::int32_t pid);
    // The on-screen windows in list order, without parents and without the cache.
    static std::optional<std::vector<ServerWindow>> onScreenWindows(platform::WindowServer& server);

    const WindowSurfaceAttachments& attachments() const { return attachments_; }

    static constexpr double cacheLifetime = 0.1;

private:
    // One list read: the windows, and their positions in the list ordered by owner pid (in list
    // order for each pid).
    struct Listing {
        Windows windows;
        std::vector<std::uint32_t> byPid;
    };
    using Listed = std::shared_ptr<const Listing>;
    // A read under way; the readers that wait for it hold it until it is done.
    struct Read {
        double began = 0;
        std::thread::id reader;
        bool done = false;
        Listed listing;
    };

    Listed listing();
    // Reads, parses and fills the parents; null when the window server gives no list.
    Listed read() const;

    platform::WindowServer& server_;
    platform::Clock& clock_;
    std::mutex lock_;
    std::condition_variable readDone_;
    Listed cached_;
    double refreshedAt_ = -std::numeric_limits<double>::infinity();
    // The latest read begun, until it is done.
    std::shared_ptr<Read> reading_;
    const WindowSurfaceAttachments attachments_;
};

// The current Space of one display dictionary of the managed display Spaces: "ManagedSpaceID"
// of its "Current Space", else "id64"; absent when neither is a number.
std::optional<std::uint64_t> currentSpaceID(const platform::PropertyValue& display);
// The current Spaces of an array of display dictionaries; empty when it is not one.
SwitcherCore::SpaceSet visibleSpaceIDs(const platform::PropertyValue& displays);
// The Spaces of one window; empty when the function is missing or gives no array.
SwitcherCore::SpaceSet
windowSpaceIDs(std::uint32_t window,
               const platform::WindowServer::CopySpacesForWindowsFunction& windowSpaces,
               std::int32_t connection);

// The mask of the Spaces reads: every kind of Space a window can be on.
inline constexpr std::int32_t allSpacesMask = 7;

} // namespace SwitcherApp
