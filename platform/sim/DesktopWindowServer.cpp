/*
 * Answers the simulated window server's queries from the Desktop scene, and exposes them through
 * SimWindowServer's looked-up functions. Each Desktop query calls served(), locks mutex_ and
 * records an event before answering. Each query answers none when the scene turns that feature
 * off, or when the connection is not connectionID. windowList and setFrontProcess do part of their
 * work outside the lock: building entries in one case, applying the change through change() in the
 * other. Each lookUp returns an empty function when the Desktop reports that symbol unavailable.
 * Window query results become SimWindowQuery objects that SimWindowIterator walks by a 1-based
 * position.
 */
#include "platform/sim/DesktopWindowServer.h"

#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>

namespace platform::sim {

namespace {

PropertyValue spaceDictionary(std::uint64_t space) {
    // The same Space number is given under both id keys.
    return PropertyDictionary{{"ManagedSpaceID", space}, {"id64", space}, {"type", 0}};
}

} // namespace

namespace {

// What one window's list entry says, taken under the lock; the entry is built from it after.
struct ListedSpec {
    std::uint32_t number = 0;
    std::int32_t owner = 0;
    std::int32_t layer = 0;
    SwitcherCore::Rect frame{};
    double alpha = 1;
    bool onScreen = false;
    std::optional<std::string> ownerName;
    std::string title;
    PropertyDictionary added;
    std::vector<std::string> removed;
};

// The standard keys come first, then the scene's removals, then its additions. Example: with
// removed {alpha} and added {alpha: 0.5, number: 42}, number is replaced in place and alpha comes
// back at the end with 0.5.
PropertyValue entryOf(ListedSpec w) {
    PropertyDictionary entry;
    // Nine is the most standard keys one entry gets.
    entry.reserve(9 + w.added.size());
    entry.emplace_back(std::string(WindowKey::number), w.number);
    entry.emplace_back(std::string(WindowKey::ownerPID), w.owner);
    entry.emplace_back(std::string(WindowKey::layer), w.layer);
    PropertyDictionary bounds;
    bounds.reserve(4);
    bounds.emplace_back("X", w.frame.origin.x);
    bounds.emplace_back("Y", w.frame.origin.y);
    bounds.emplace_back("Width", w.frame.size.width);
    bounds.emplace_back("Height", w.frame.size.height);
    entry.emplace_back(std::string(WindowKey::bounds), std::move(bounds));
    entry.emplace_back(std::string(WindowKey::alpha), w.alpha);
    entry.emplace_back(std::string(WindowKey::isOnscreen), w.onScreen);
    entry.emplace_back(std::string(WindowKey::sharingState), 1);
    if (w.ownerName) {
        entry.emplace_back(std::string(WindowKey::ownerName), std::move(*w.ownerName));
    }
    entry.emplace_back(std::string(WindowKey::name), std::move(w.title));
    for (const auto& key : w.removed) {
        std::erase_if(entry, [&](const auto& e) { return e.first == key; });
    }
    for (auto& [key, value] : w.added) {
        auto it =
            std::find_if(entry.begin(), entry.end(), [&](const auto& e) { return e.first == key; });
        if (it != entry.end()) {
            it->second = std::move(value);
        } else {
            entry.emplace_back(key, std::move(value));
        }
    }
    return entry;
}

} // namespace

std::optional<PropertyValue> Desktop::windowList(std::uint32_t options, std::uint32_t relativeTo) {
    served();
    std::unique_lock lock(mutex_);
    // The read is recorded even when the list turns out to be unavailable.
    record(EventKind::windowListRead, 0, relativeTo, "options " + std::to_string(options));
    if (!scene_.windowListAvailable) {
        return std::nullopt;
    }
    constexpr std::uint32_t relativeOptions = WindowListOption::onScreenAboveWindow |
                                              WindowListOption::onScreenBelowWindow |
                                              WindowListOption::includingWindow;
    std::vector<const WindowSpec*> chosen;
    // A relative option with window 0, or no relative option, gives the full list. onScreenOnly
    // filters only that full list.
    bool full = (options & relativeOptions) == 0 || relativeTo == 0;
    if (full) {
        for (const auto& w : scene_.windows) {
            if ((options & WindowListOption::onScreenOnly) == 0 || isOnScreen(w)) {
                chosen.push_back(&w);
            }
        }
    } else {
        // The server finds the relative window by the number it lists, so a window whose entry
        // names another number stands in for that one.
        auto listedAs = [&](const WindowSpec& w) {
            for (const auto& [key, value] : w.listEntry) {
                if (key == WindowKey::number) {
                    return value.uint32() == relativeTo;
                }
            }
            return w.number == relativeTo;
        };
        // Windows before the relative one in scene order count as above it, and later ones as
        // below. If no window is listed as relativeTo, nothing is taken and the list is empty, not
        // none.
        auto at = std::find_if(scene_.windows.begin(), scene_.windows.end(), listedAs);
        for (auto it = scene_.windows.begin(); it != scene_.windows.end(); ++it) {
            bool take = false;
            if (at != scene_.windows.end()) {
                if (listedAs(*it)) {
                    take = (options & WindowListOption::includingWindow) != 0;
                } else if (it < at) {
                    take =
                        (options & WindowListOption::onScreenAboveWindow) != 0 && isOnScreen(*it);
                } else {
                    take =
                        (options & WindowListOption::onScreenBelowWindow) != 0 && isOnScreen(*it);
                }
            }
            if (take) {
                chosen.push_back(&*it);
            }
        }
    }
    // The entries are built once the desktop is free again: a list of every window is long.
    const auto listedSpec = [&](const WindowSpec& w) {
        std::optional<std::string> ownerName;
        if (const ProcessSpec* owner = liveProcess(w.owner); owner != nullptr && owner->name) {
            ownerName = *owner->name;
        }
        ListedSpec listed{w.number,      w.owner,   w.layer, w.frame,     w.alpha,
                          isOnScreen(w), ownerName, w.title, w.listEntry, w.listEntryRemoved};
        return listed;
    };
    std::vector<ListedSpec> listed;
    listed.reserve(chosen.size());
    for (const WindowSpec* w : chosen) {
        // Windows below layer 0 stand for the desktop's own elements.
        if ((options & WindowListOption::excludeDesktopElements) != 0 && w->layer < 0) {
            continue;
        }
        listed.push_back(listedSpec(*w));
    }
    PropertyArray extra;
    // The scene's extra entries are added only to the full list, after the windows, and they are
    // never filtered.
    if (full) {
        extra = scene_.extraListEntries;
    }
    lock.unlock();
    PropertyArray list;
    list.reserve(listed.size() + extra.size());
    for (ListedSpec& w : listed) {
        list.push_back(entryOf(std::move(w)));
    }
    std::move(extra.begin(), extra.end(), std::back_inserter(list));
    return PropertyValue(std::move(list));
}

// Unknown window numbers are skipped. The set keeps each Space once, and the result follows the
// displays' order and each display's Space order. Spaces that no display holds are left out.
std::optional<PropertyValue> Desktop::spacesForWindows(std::int32_t connection, std::int32_t mask,
                                                       std::span<const std::uint32_t> windows) {
    served();
    std::lock_guard lock(mutex_);
    record(EventKind::windowSpacesRead, 0, windows.empty() ? 0 : windows.front(),
           std::to_string(windows.size()) + " windows");
    if (connection != connectionID) {
        return std::nullopt;
    }
    std::set<std::uint64_t> wanted;
    // When none of the mask's three low bits is set, the answer is an empty array.
    if ((mask & 7) != 0) {
        for (auto number : windows) {
            if (const WindowSpec* w = findWindow(number)) {
                wanted.insert(w->spaces.begin(), w->spaces.end());
            }
        }
    }
    PropertyArray result;
    for (const auto& d : scene_.displays) {
        for (auto space : d.spaces) {
            if (wanted.contains(space)) {
                result.emplace_back(space);
            }
        }
    }
    return PropertyValue(std::move(result));
}

std::optional<PropertyValue> Desktop::managedDisplaySpaces(std::int32_t connection) {
    served();
    std::lock_guard lock(mutex_);
    record(EventKind::displaySpacesRead, 0, 0, "");
    if (connection != connectionID) {
        return std::nullopt;
    }
    PropertyArray displays;
    for (const auto& d : scene_.displays) {
        // Each display lists its Spaces in order, plus its current one, keyed by "display-" and
        // its id.
        PropertyArray spaces;
        for (auto space : d.spaces) {
            spaces.push_back(spaceDictionary(space));
        }
        displays.emplace_back(PropertyDictionary{
            {"Display Identifier", "display-" + std::to_string(d.id)},
            {"Current Space", spaceDictionary(d.currentSpace)},
            {"Spaces", std::move(spaces)},
        });
    }
    return PropertyValue(std::move(displays));
}

std::optional<std::vector<WindowQueryRow>>
Desktop::windowQuery(std::int32_t connection, std::span<const std::uint32_t> windows,
                     std::int32_t count) {
    served();
    std::lock_guard lock(mutex_);
    record(EventKind::windowQueryRun, 0, windows.empty() ? 0 : windows.front(),
           std::to_string(count) + " windows");
    // count must lie between 0 and the number of windows given. Example: windows [5, 9, 12] with
    // count 2 look up only 5 and 9, and a number that is not found adds no row.
    if (!scene_.windowQueryAvailable || connection != connectionID || count < 0 ||
        static_cast<std::size_t>(count) > windows.size()) {
        return std::nullopt;
    }
    std::vector<WindowQueryRow> rows;
    for (auto number : windows.first(static_cast<std::size_t>(count))) {
        if (const WindowSpec* w = findWindow(number)) {
            rows.push_back({w->number, w->parent, w->owner});
        }
    }
    return rows;
}

OSStatus Desktop::processForPID(std::int32_t pid, ProcessSerialNumber& process) const {
    served();
    constexpr OSStatus processNotFound = -600;
    std::lock_guard lock(mutex_);
    // On success the serial sits in the low half and the high half is 0. On failure process is
    // zeroed as well as the status returned.
    if (auto index = runningIndex(pid)) {
        process = ProcessSerialNumber{0, runtime_[*index].serial};
        return 0;
    }
    process = {};
    return processNotFound;
}

// Works in two phases. Under the lock it checks the request and picks any Space switch. change()
// then applies the front process, and it looks the process and window up again because the lock
// was released in between.
Desktop::FrontProcessAnswer Desktop::setFrontProcess(const ProcessSerialNumber& process,
                                                     std::uint32_t window, std::uint32_t options) {
    served();
    constexpr CGError illegalArgument = 1001;
    std::int32_t pid = 0;
    std::optional<SpaceSwitch> spaceSwitch;
    {
        std::lock_guard lock(mutex_);
        if (auto index = runningIndex(process)) {
            pid = scene_.processes[*index].pid;
        }
        const WindowSpec* target = window != 0 ? findWindow(window) : nullptr;
        // The process must be running, and a named window must belong to it; otherwise the request
        // is refused before the scene's forced error is consulted.
        bool known = pid != 0 && (window == 0 || (target != nullptr && target->owner == pid));
        record(EventKind::frontProcessRequested, pid, window,
               known ? "options " + std::to_string(options) : std::string("refused"));
        if (!known) {
            return {illegalArgument, std::nullopt};
        }
        if (scene_.frontProcessError) {
            return {*scene_.frontProcessError, std::nullopt};
        }
        // A window on no shown Space takes its first Space that a display has onto that
        // display.
        if (target != nullptr && !onVisibleSpace(*target)) {
            for (auto space : target->spaces) {
                for (const auto& d : scene_.displays) {
                    if (!spaceSwitch &&
                        std::find(d.spaces.begin(), d.spaces.end(), space) != d.spaces.end()) {
                        spaceSwitch = SpaceSwitch{d.id, space, scene_.spaceSwitchDelay};
                    }
                }
            }
        }
    }
    Event event{0, EventKind::frontmostChanged, pid, window, "front process request"};
    bool done = change(std::move(event), [&](Scene& s, Event&) {
        auto app = findRunning(s, pid);
        auto raised = window != 0 ? findWindowIn(s, window) : s.windows.end();
        if (app == s.processes.end() || (window != 0 && raised == s.windows.end())) {
            return false;
        }
        s.frontmost = pid;
        // Making a process front also unhides it.
        app->hidden = false;
        if (window != 0) {
            bringForward(s, 0, window);
        }
        return true;
    });
    // The process may have quit between the two steps.
    if (!done) {
        return {illegalArgument, std::nullopt};
    }
    return {0, spaceSwitch};
}

CGError Desktop::spaceSetFrontProcess(std::int32_t connection, std::uint64_t space,
                                      const ProcessSerialNumber& process) {
    served();
    constexpr CGError illegalArgument = 1001;
    std::lock_guard lock(mutex_);
    auto index = runningIndex(process);
    std::int32_t pid = index ? scene_.processes[*index].pid : 0;
    record(EventKind::spaceFrontProcessSet, pid, 0, "space " + std::to_string(space));
    // Only a Space that some display holds can take a front process.
    bool known = std::any_of(scene_.displays.begin(), scene_.displays.end(), [&](const auto& d) {
        return std::find(d.spaces.begin(), d.spaces.end(), space) != d.spaces.end();
    });
    if (connection != connectionID || pid == 0 || !known) {
        return illegalArgument;
    }
    // This replaces any earlier choice for the Space without going through change(). The only
    // event is the one recorded above.
    scene_.spaceFrontProcesses[space] = pid;
    return 0;
}

namespace {

// The window a key-window record names, or 0 when the bytes are not exactly such a record.
std::uint32_t keyWindowOf(std::span<const std::uint8_t> record) {
    // The window number is read little-endian from offset 60. The whole record is then rebuilt
    // from that number and compared byte for byte, so any other difference, or a wrong size, gives
    // 0.
    if (record.size() != Desktop::keyWindowRecordSize) {
        return 0;
    }
    std::uint32_t window = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        window |= static_cast<std::uint32_t>(record[60 + i]) << (8 * i);
    }
    const auto expected = Desktop::keyWindowRecord(window);
    return std::equal(record.begin(), record.end(), expected.begin()) ? window : 0;
}

} // namespace

std::array<std::uint8_t, Desktop::keyWindowRecordSize>
Desktop::keyWindowRecord(std::uint32_t window) {
    // Each field is written little-endian at a fixed offset, and every other byte stays zero;
    // keyWindowOf relies on exactly this layout.
    std::array<std::uint8_t, keyWindowRecordSize> bytes{};
    auto put = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(4, 248, 4);
    put(8, 1, 4);
    put(32, std::bit_cast<std::uint64_t>(1048576.0), 8);
    put(40, std::bit_cast<std::uint64_t>(1048576.0), 8);
    put(56, 0x100000, 4);
    put(60, window, 4);
    return bytes;
}

CGError Desktop::postEventRecord(const ProcessSerialNumber& process,
                                 std::span<const std::uint8_t> bytes) {
    served();
    constexpr CGError illegalArgument = 1001;
    constexpr CGError cannotComplete = 1004;
    const std::uint32_t window = keyWindowOf(bytes);
    // The record is parsed before the lock is taken. The Request carries the serial's low half.
    Request request{Request::Kind::focus, process.low, window};
    {
        std::lock_guard lock(mutex_);
        auto index = runningIndex(process);
        const std::int32_t pid = index ? scene_.processes[*index].pid : 0;
        const WindowSpec* target = findWindow(window);
        const bool usable = pid != 0 && target != nullptr && target->owner == pid;
        record(EventKind::eventRecordPosted, pid, window,
               !scene_.postEventAccess ? "no permission"
               : usable                ? "key window"
                                       : "refused");
        // A missing permission is reported even when the record is also unusable. It is checked
        // first, although the event's detail is chosen by the same priority.
        if (!scene_.postEventAccess) {
            return cannotComplete;
        }
        if (!usable) {
            return illegalArgument;
        }
    }
    // The focus request runs after the lock is released, and its failure comes back as an illegal
    // argument.
    return carryOut(request) ? 0 : illegalArgument;
}

bool Desktop::postEventAccess() const {
    std::lock_guard lock(mutex_);
    return scene_.postEventAccess;
}

// ---- The facility

namespace {

class SimWindowQuery final : public WindowQuery {
public:
    explicit SimWindowQuery(std::vector<WindowQueryRow> rows) : rows(std::move(rows)) {}
    const std::vector<WindowQueryRow> rows;
};

// position is 0 before the first advance, 1 to n on a row, and n + 1 once advancing has run past
// the end.
class SimWindowIterator final : public WindowIterator {
public:
    explicit SimWindowIterator(std::shared_ptr<const SimWindowQuery> query)
        : query(std::move(query)) {}

    // The row at the iterator; an empty row before the first advance and after the end.
    WindowQueryRow current() const {
        if (position == 0 || position > query->rows.size()) {
            return {};
        }
        return query->rows[position - 1];
    }

    std::shared_ptr<const SimWindowQuery> query;
    std::size_t position = 0; // 1-based once advanced
};

// Iterators of another implementation are not ours to read.
SimWindowIterator* ours(WindowIterator& iterator) {
    // dynamic_cast gives null for an iterator of another type, and every accessor then answers 0
    // or false.
    return dynamic_cast<SimWindowIterator*>(&iterator);
}

} // namespace

std::optional<PropertyValue> SimWindowServer::copyWindowList(std::uint32_t options,
                                                             std::uint32_t relativeToWindow) {
    return desktop_->windowList(options, relativeToWindow);
}

WindowServer::MainConnectionIDFunction SimWindowServer::lookUpMainConnectionID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::mainConnectionID)) {
        return {};
    }
    // The returned functions capture the Desktop shared, so they keep working after this server is
    // gone.
    return [desktop = desktop_] { return desktop->connection(); };
}

WindowServer::CopySpacesForWindowsFunction SimWindowServer::lookUpCopySpacesForWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::copySpacesForWindows)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::int32_t mask,
                                std::span<const std::uint32_t> windows) {
        return desktop->spacesForWindows(connection, mask, windows);
    };
}

WindowServer::CopyManagedDisplaySpacesFunction SimWindowServer::lookUpCopyManagedDisplaySpaces() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::copyManagedDisplaySpaces)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection) {
        return desktop->managedDisplaySpaces(connection);
    };
}

WindowServer::WindowQueryWindowsFunction SimWindowServer::lookUpWindowQueryWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowQueryWindows)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::span<const std::uint32_t> windows,
                                std::int32_t count) -> std::shared_ptr<WindowQuery> {
        auto rows = desktop->windowQuery(connection, windows, count);
        if (!rows) {
            return nullptr;
        }
        return std::make_shared<SimWindowQuery>(std::move(*rows));
    };
}

WindowServer::WindowQueryResultCopyWindowsFunction
SimWindowServer::lookUpWindowQueryResultCopyWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowQueryResultCopyWindows)) {
        return {};
    }
    // A query made by another implementation yields no iterator.
    return [](const std::shared_ptr<WindowQuery>& query) -> std::shared_ptr<WindowIterator> {
        auto ours = std::dynamic_pointer_cast<const SimWindowQuery>(query);
        if (!ours) {
            return nullptr;
        }
        return std::make_shared<SimWindowIterator>(std::move(ours));
    };
}

WindowServer::WindowIteratorAdvanceFunction SimWindowServer::lookUpWindowIteratorAdvance() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorAdvance)) {
        return {};
    }
    // Example with two rows: position 0 goes to 1 (true), then 2 (true). The next call sets it to
    // 3 and returns false, and it stays there.
    return [](WindowIterator& iterator) {
        auto* it = ours(iterator);
        if (it == nullptr || it->position >= it->query->rows.size()) {
            if (it != nullptr) {
                it->position = it->query->rows.size() + 1;
            }
            return false;
        }
        ++it->position;
        return true;
    };
}

WindowServer::WindowIteratorGetWindowIDFunction SimWindowServer::lookUpWindowIteratorGetWindowID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetWindowID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::uint32_t {
        auto* it = ours(iterator);
        return it != nullptr ? it->current().window : 0;
    };
}

WindowServer::WindowIteratorGetParentIDFunction SimWindowServer::lookUpWindowIteratorGetParentID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetParentID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::uint32_t {
        auto* it = ours(iterator);
        return it != nullptr ? it->current().parent : 0;
    };
}

WindowServer::WindowIteratorGetPIDFunction SimWindowServer::lookUpWindowIteratorGetPID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetPID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::int32_t {
        auto* it = ours(iterator);
        return it != nullptr ? it->current().pid : 0;
    };
}

WindowServer::GetProcessForPIDFunction SimWindowServer::lookUpGetProcessForPID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::getProcessForPID)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t pid, ProcessSerialNumber& process) {
        return desktop->processForPID(pid, process);
    };
}

WindowServer::SetFrontProcessWithOptionsFunction
SimWindowServer::lookUpSetFrontProcessWithOptions() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::setFrontProcessWithOptions)) {
        return {};
    }
    // This function captures this so it can use later_, so it is only usable while this
    // SimWindowServer lives.
    return [this](const ProcessSerialNumber& process, std::uint32_t window, std::uint32_t options) {
        auto answer = desktop_->setFrontProcess(process, window, options);
        if (answer.spaceSwitch) {
            land(*answer.spaceSwitch);
        }
        return answer.error;
    };
}

void SimWindowServer::land(const Desktop::SpaceSwitch& spaceSwitch) {
    // After the scene's delay, the display is switched to the chosen Space through the Desktop,
    // which is held shared by the scheduled step.
    later_.after(spaceSwitch.delay, [desktop = desktop_, spaceSwitch] {
        desktop->setCurrentSpace(spaceSwitch.display, spaceSwitch.space);
    });
}

WindowServer::SpaceSetFrontPSNFunction SimWindowServer::lookUpSpaceSetFrontPSN() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::spaceSetFrontPSN)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::uint64_t space,
                                const ProcessSerialNumber& process) {
        return desktop->spaceSetFrontProcess(connection, space, process);
    };
}

WindowServer::PostEventRecordToFunction SimWindowServer::lookUpPostEventRecordTo() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::postEventRecordTo)) {
        return {};
    }
    return [desktop = desktop_](const ProcessSerialNumber& process,
                                std::span<const std::uint8_t> record) {
        return desktop->postEventRecord(process, record);
    };
}

bool SimWindowServer::preflightPostEventAccess() {
    // Reads the scene's permission flag without recording an event.
    return desktop_->postEventAccess();
}

} // namespace platform::sim
