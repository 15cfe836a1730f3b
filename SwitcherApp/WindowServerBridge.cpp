/*
 * Reads the window server for the catalog. Each public window-list entry becomes a ServerWindow
 * through `make`, `parseWindowList` gathers them, and the private surface query fills in
 * `parentID` in chunks. `WindowServerInventory::listing` shares one parsed list, indexed by owner
 * pid, among threads. It uses `lock_`, the `reading_` record of the read under way and the
 * `readDone_` condition. `listedWindow` and `visibility` ask about one catalogued window, and the
 * Spaces helpers turn display and window answers into sets of Space ids.
 */
#include "SwitcherApp/WindowServerBridge.h"

#include "core/DevelopmentTrace.h"

#include <algorithm>
#include <cmath>

namespace SwitcherApp {

using platform::PropertyValue;
using platform::WindowKey;

std::optional<SwitcherCore::Rect> rectFromDictionary(const PropertyValue* value) {
    if (value == nullptr || value->dictionary() == nullptr) {
        return std::nullopt;
    }
    double parts[4];
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    // Keys are read in the fixed order X, Y, Width, Height; the first one that is missing or not
    // finite ends the parse, so no partly filled rectangle is ever returned.
    for (int i = 0; i < 4; ++i) {
        const PropertyValue* part = value->find(keys[i]);
        auto number = part ? part->number() : std::nullopt;
        if (!number || !std::isfinite(*number)) {
            return std::nullopt;
        }
        parts[i] = *number;
    }
    return SwitcherCore::Rect(parts[0], parts[1], parts[2], parts[3]);
}

// ---- ServerWindow

std::optional<ServerWindow> ServerWindow::make(const PropertyValue& info) {
    const PropertyValue* number = info.find(WindowKey::number);
    const PropertyValue* owner = info.find(WindowKey::ownerPID);
    auto id = number ? number->uint32() : std::nullopt;
    auto pid = owner ? owner->int32() : std::nullopt;
    // Both the window number and the owner pid must convert; a missing layer, bounds, alpha or
    // on-screen flag only changes the flags below.
    if (!id || !pid) {
        return std::nullopt;
    }
    ServerWindow window;
    window.id = *id;
    window.pid = *pid;
    if (const PropertyValue* layer = info.find(WindowKey::layer)) {
        window.level = layer->integer();
    }
    auto bounds = rectFromDictionary(info.find(WindowKey::bounds));
    // Starts true, so a missing alpha, or one that is not a number, keeps the window a candidate.
    // Only a numeric alpha of 0 or less clears it.
    window.discoveryCandidate = true;
    if (const PropertyValue* alpha = info.find(WindowKey::alpha)) {
        if (auto value = alpha->number()) {
            window.discoveryCandidate = *value > 0;
        }
    }
    if (const PropertyValue* onScreen = info.find(WindowKey::isOnscreen)) {
        // A present flag that is not a truth value counts as off screen, the same as a missing
        // one.
        window.onScreen = onScreen->truth().value_or(false);
    }
    // Any one failure clears the flag, whatever the alpha was. For example, layer 0 with bounds
    // 800×0 fails the height test, and a missing layer fails too. Bounds are already finite here,
    // so `!(x > 0)` rejects zero and negative sizes.
    if (!window.level || *window.level != 0 || !bounds || !(bounds->size.width > 0) ||
        !(bounds->size.height > 0)) {
        window.discoveryCandidate = false;
    }
    return window;
}

std::optional<std::vector<ServerWindow>> parseWindowList(const PropertyValue& list) {
    const auto* entries = list.array();
    if (entries == nullptr) {
        return std::nullopt;
    }
    std::vector<ServerWindow> windows;
    // Reserves for every entry; entries that do not parse make the vector shorter.
    windows.reserve(entries->size());
    for (const auto& entry : *entries) {
        // The list as a whole must be dictionaries; a dictionary that does not parse is skipped.
        if (entry.dictionary() == nullptr) {
            return std::nullopt;
        }
        if (auto window = ServerWindow::make(entry)) {
            windows.push_back(*window);
        }
    }
    return windows;
}

std::optional<ListedWindow> listedWindow(platform::WindowServer& server,
                                         const WindowRecord& record) {
    if (!record.serverID) {
        return std::nullopt;
    }
    const auto list =
        server.copyWindowList(platform::WindowListOption::includingWindow, *record.serverID);
    const auto* entries = list ? list->array() : nullptr;
    // As for parseWindowList, only an array of dictionaries is a list.
    if (entries == nullptr || std::any_of(entries->begin(), entries->end(), [](const auto& e) {
            return e.dictionary() == nullptr;
        })) {
        return std::nullopt;
    }
    for (const auto& entry : *entries) {
        auto window = ServerWindow::make(entry);
        // Both the server id and the owner pid must agree, so an entry with this number but
        // another owner is passed over.
        if (window && window->id == *record.serverID && window->pid == record.process.pid) {
            // The bounds are parsed again from the same entry, because ServerWindow keeps no
            // rectangle.
            return ListedWindow{*window, rectFromDictionary(entry.find(WindowKey::bounds))};
        }
    }
    return std::nullopt;
}

std::optional<bool> ServerWindow::visibility(platform::WindowServer& server,
                                             const WindowRecord& record) {
    const auto listed = listedWindow(server, record);
    return listed ? std::optional<bool>(listed->window.onScreen) : std::nullopt;
}

// ---- WindowSurfaceAttachments

WindowSurfaceAttachments::WindowSurfaceAttachments(platform::WindowServer& server)
    : connection_(server.lookUpMainConnectionID()), query_(server.lookUpWindowQueryWindows()),
      iterator_(server.lookUpWindowQueryResultCopyWindows()),
      advance_(server.lookUpWindowIteratorAdvance()),
      windowID_(server.lookUpWindowIteratorGetWindowID()),
      parentID_(server.lookUpWindowIteratorGetParentID()),
      pid_(server.lookUpWindowIteratorGetPID()) {}

bool WindowSurfaceAttachments::available() const {
    return connection_ && query_ && iterator_ && advance_ && windowID_ && parentID_ && pid_;
}

std::unordered_map<std::uint32_t, std::uint32_t>
WindowSurfaceAttachments::parents(std::span<const ServerWindow> windows) const {
    std::unordered_map<std::uint32_t, std::uint32_t> result;
    if (!available()) {
        return result;
    }
    std::unordered_map<std::uint32_t, std::int32_t> owners;
    std::vector<std::uint32_t> ids;
    // Ids go to the query in slices of `chunkSize`; 600 windows make queries of 256, 256 and 88.
    // `owners` and `ids` are rebuilt for each slice.
    for (std::size_t start = 0; start < windows.size(); start += chunkSize) {
        auto chunk = windows.subspan(start, std::min(chunkSize, windows.size() - start));
        owners.clear();
        ids.clear();
        for (const auto& window : chunk) {
            owners.try_emplace(window.id, window.pid); // the first entry of an id wins
            ids.push_back(window.id);
        }
        auto query = query_(connection_(), ids, static_cast<std::int32_t>(ids.size()));
        // A failed query or iterator loses only this slice; later slices are still asked.
        if (!query) {
            continue;
        }
        auto iterator = iterator_(query);
        if (!iterator) {
            continue;
        }
        // Never steps more times than the slice has windows, even if the iterator would go on.
        for (std::size_t step = 0; step < chunk.size() && advance_(*iterator); ++step) {
            std::uint32_t id = windowID_(*iterator);
            auto owner = owners.find(id);
            // The reported pid must be the owner recorded for that id in this slice. An id already
            // answered keeps its first answer across slices.
            if (owner != owners.end() && pid_(*iterator) == owner->second && !result.contains(id)) {
                result.emplace(id, parentID_(*iterator));
            }
        }
        // The query and its iterator are released here, chunk by chunk.
    }
    return result;
}

// ---- WindowServerInventory

WindowServerInventory::WindowServerInventory(const platform::Host& host)
    : server_(host.windowServer), clock_(host.clock), attachments_(host.windowServer) {}

WindowServerInventory::Windows WindowServerInventory::windows() {
    const Listed listed = listing();
    return listed ? listed->windows : nullptr;
}

std::optional<std::vector<ServerWindow>> WindowServerInventory::windowsOf(std::int32_t pid) {
    const Listed listed = listing();
    if (!listed) {
        return std::nullopt;
    }
    const std::vector<ServerWindow>& windows = *listed->windows;
    // `byPid` is stably sorted by pid, so two binary searches find one process's block in list
    // order. For list pids [5, 3, 5], `byPid` is [1, 0, 2], and pid 5 gives list positions 0 then
    // 2.
    const auto first =
        std::partition_point(listed->byPid.begin(), listed->byPid.end(),
                             [&](std::uint32_t at) { return windows[at].pid < pid; });
    const auto last = std::partition_point(
        first, listed->byPid.end(), [&](std::uint32_t at) { return windows[at].pid == pid; });
    std::vector<ServerWindow> result;
    result.reserve(static_cast<std::size_t>(last - first));
    for (auto position = first; position != last; ++position) {
        result.push_back(windows[*position]);
    }
    return result;
}

WindowServerInventory::Listed WindowServerInventory::listing() {
    const double started = clock_.uptimeSeconds();
    const std::thread::id reader = std::this_thread::get_id();
    std::shared_ptr<Read> mine;
    {
        std::unique_lock lock(lock_);
        // `refreshedAt_` starts at minus infinity, so the first call always reads.
        if (cached_ && started - refreshedAt_ < cacheLifetime) {
            return cached_;
        }
        // A read that began less than the cache's lifetime ago gives the list the cache would
        // give once it is there. The reader's own read is never waited for (a window server
        // that calls back into the inventory).
        if (const std::shared_ptr<Read> under = reading_;
            under && started - under->began < cacheLifetime && under->reader != reader) {
            readDone_.wait(lock, [&] { return under->done; });
            return under->listing;
        }
        // Registers this read as the one under way, displacing any older one, which still
        // completes for its own waiters.
        mine = std::make_shared<Read>(Read{started, reader, false, nullptr});
        reading_ = mine;
    }
    // The window-server read runs without the lock, so other readers can wait on `readDone_`
    // meanwhile.
    Listed listed = read();
    {
        std::lock_guard lock(lock_);
        mine->done = true;
        mine->listing = listed;
        // A newer read may have replaced `reading_`; only this read's own record is cleared.
        if (reading_ == mine) {
            reading_.reset();
        }
        // A slower read that began before the cached one never replaces it.
        if (listed && started >= refreshedAt_) {
            cached_ = listed;
            refreshedAt_ = started;
        }
    }
    // Waiters re-check `done` under the lock, so notifying after releasing it loses no wake-up.
    readDone_.notify_all();
    return listed;
}

WindowServerInventory::Listed WindowServerInventory::read() const {
    auto list = server_.copyWindowList(platform::WindowListOption::excludeDesktopElements, 0);
    auto parsed = list ? parseWindowList(*list) : std::nullopt;
    if (!parsed) {
        return nullptr;
    }
    // The parsed entries hold everything needed, so the property list is let go before the
    // attachment query.
    list.reset();
    auto parents = attachments_.parents(*parsed);
    for (auto& window : *parsed) {
        if (auto it = parents.find(window.id); it != parents.end()) {
            window.parentID = it->second;
        }
    }
    Listing listing;
    // Starts as the identity order, so the stable sort keeps list order within each pid.
    listing.byPid.resize(parsed->size());
    for (std::size_t position = 0; position < parsed->size(); ++position) {
        listing.byPid[position] = static_cast<std::uint32_t>(position);
    }
    const std::vector<ServerWindow>& windows = *parsed;
    std::stable_sort(
        listing.byPid.begin(), listing.byPid.end(),
        [&](std::uint32_t a, std::uint32_t b) { return windows[a].pid < windows[b].pid; });
    // `byPid` holds positions into this vector, so the two are published together and never
    // reordered afterwards.
    listing.windows = std::make_shared<const std::vector<ServerWindow>>(std::move(*parsed));
    return std::make_shared<const Listing>(std::move(listing));
}

std::optional<std::uint32_t> WindowServerInventory::parent(std::uint32_t window, std::int32_t pid) {
    const std::uint64_t began = clock_.uptimeNanoseconds();
    // The pid fills the owner field, so the query's answer counts only if it reports this window
    // for that process.
    const ServerWindow lone{window, pid, false, false, std::nullopt, std::nullopt};
    auto parents = attachments_.parents(std::span(&lone, 1));
    std::optional<std::uint32_t> parent;
    if (auto it = parents.find(window); it != parents.end()) {
        parent = it->second;
    }
    const std::uint64_t ended = clock_.uptimeNanoseconds();
    SwitcherCore::TraceEvent event;
    event.kind = SwitcherCore::TraceKind::surfaceParentRead;
    event.time = ended;
    event.serverWindow = window;
    event.pid = pid;
    // 0 means the query said nothing, 1 means it reported no parent (parent 0), and 2 means a real
    // parent, whose id goes in `detail`.
    event.code = !parent ? 0 : *parent == 0 ? 1 : 2;
    event.detail = parent.value_or(0);
    event.durationNS = ended - began;
    SwitcherCore::DevelopmentTrace::shared().recordBackground(event);
    return parent;
}

std::optional<std::vector<ServerWindow>>
WindowServerInventory::onScreenWindows(platform::WindowServer& server) {
    // Reads without the cache or the attachment query, so every window's `parentID` stays absent.
    auto list = server.copyWindowList(platform::WindowListOption::onScreenOnly |
                                          platform::WindowListOption::excludeDesktopElements,
                                      0);
    return list ? parseWindowList(*list) : std::nullopt;
}

// ---- Spaces

std::optional<std::uint64_t> currentSpaceID(const PropertyValue& display) {
    const PropertyValue* current = display.find("Current Space");
    if (current == nullptr || current->dictionary() == nullptr) {
        return std::nullopt;
    }
    // "ManagedSpaceID" is tried first. A key that is present but not a 64-bit unsigned number
    // falls through to "id64".
    for (const char* key : {"ManagedSpaceID", "id64"}) {
        if (const PropertyValue* value = current->find(key)) {
            if (auto id = value->uint64()) {
                return id;
            }
        }
    }
    return std::nullopt;
}

SwitcherCore::SpaceSet visibleSpaceIDs(const PropertyValue& displays) {
    SwitcherCore::SpaceSet spaces;
    const auto* list = displays.array();
    if (list == nullptr) {
        return spaces;
    }
    for (const auto& display : *list) {
        // Only an array of dictionaries is a list of displays.
        if (display.dictionary() == nullptr) {
            // One entry that is not a dictionary discards the Spaces already gathered. A display
            // whose current Space does not parse is only skipped.
            return {};
        }
        if (auto id = currentSpaceID(display)) {
            spaces.insert(*id);
        }
    }
    return spaces;
}

SwitcherCore::SpaceSet
windowSpaceIDs(std::uint32_t window,
               const platform::WindowServer::CopySpacesForWindowsFunction& windowSpaces,
               std::int32_t connection) {
    SwitcherCore::SpaceSet spaces;
    if (!windowSpaces) {
        return spaces;
    }
    const std::uint32_t ids[1] = {window};
    // Asks about the single window across every Space kind. Answer entries that are not 64-bit
    // unsigned numbers are skipped.
    auto answer = windowSpaces(connection, allSpacesMask, ids);
    if (const auto* list = answer ? answer->array() : nullptr) {
        for (const auto& entry : *list) {
            if (auto id = entry.uint64()) {
                spaces.insert(*id);
            }
        }
    }
    return spaces;
}

} // namespace SwitcherApp
