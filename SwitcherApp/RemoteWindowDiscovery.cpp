/*
 * Builds Accessibility elements for server windows that an application's own window list may not
 * give, by trying element numbers through remote tokens. `spacedWindowIDs` picks the target window
 * ids, `probeRemoteTokens` runs one bounded pass that calls `inspectToken` for each number, and
 * `resolveElement` scans the application's AXWindows list before repeating probe passes until its
 * deadline. Every step consults the caller's currency check, so stale work ends early. The cursor
 * (`next`, `exhausted`) goes back to the caller, so a later run picks up where this one stopped.
 */
#include "SwitcherApp/RemoteWindowDiscovery.h"

#include "core/DevelopmentTrace.h"
#include "core/DiscoveryBudgets.h"

namespace SwitcherApp {

using platform::AXElement;
using platform::AXError;
using platform::AXValue;

// Each field is written low byte first by `put`; for example, pid 0x1234 gives bytes 34 12 00 00
// at offsets 0 to 3, and bytes 4 to 7 stay zero.
std::array<std::uint8_t, 20> remoteToken(std::int32_t pid, std::uint64_t number) {
    std::array<std::uint8_t, 20> token{};
    auto put = [&token](std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            token[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(0, static_cast<std::uint32_t>(pid), 4);
    put(4, 0, 4);
    put(8, 0x636F636F, 4);
    put(12, number, 8);
    return token;
}

RemoteWindowDiscovery::RemoteWindowDiscovery(const platform::Host& host)
    : ax_(host.accessibility), clock_(host.clock), windowNumbers_(host.accessibility),
      createElement_(host.accessibility.lookUpCreateWithRemoteToken()),
      connection_(host.windowServer.lookUpMainConnectionID()),
      spaces_(host.windowServer.lookUpCopySpacesForWindows()) {}

std::unordered_set<std::uint32_t>
RemoteWindowDiscovery::spacedWindowIDs(std::span<const ServerWindow> windows) const {
    std::unordered_set<std::uint32_t> ids;
    for (const auto& window : windows) {
        // An absent parent reads as 0, so only a window with a nonzero parent id is skipped here.
        if (!window.discoveryCandidate || window.parentID.value_or(0) != 0) {
            continue;
        }
        // Only a list read as empty proves that the window is on no Space; a failed read keeps
        // the window a target.
        if (auto spaces = spaceIDs(window.id); spaces && spaces->empty()) {
            continue;
        }
        ids.insert(window.id);
    }
    return ids;
}

bool RemoteWindowDiscovery::isSwitchableWindow(const AXElement& element,
                                               std::int64_t* unreadable) const {
    auto read = role(ax_, element);
    if (read.error != AXError::success) {
        if (unreadable != nullptr) {
            ++*unreadable;
        }
        return false;
    }
    if (read.role != "AXWindow") {
        return false;
    }
    auto subrole = stringAttribute(ax_, element, "AXSubrole");
    return subrole == "AXStandardWindow" || subrole == "AXDialog";
}

bool RemoteWindowDiscovery::inspectToken(std::int32_t pid, std::uint64_t number,
                                         std::unordered_set<std::uint32_t>& targets,
                                         RemoteProbeResult& result,
                                         const CurrencyCheck& isCurrent) const {
    // Returning true ends the whole run instead of moving on to the next number.
    if (!isCurrent()) {
        return true;
    }
    const auto token = remoteToken(pid, number);
    auto element = createElement_(token);
    // False only moves on to the next number; a number that yields no element is not an error.
    if (!element) {
        return false;
    }
    ax_.setMessagingTimeout(*element, remoteProbeMessagingTimeout);
    std::int32_t owner = 0;
    // An element whose owner cannot be read, or whose owner differs from `pid`, is skipped.
    if (ax_.elementPid(*element, owner) != AXError::success || owner != pid) {
        return false;
    }
    auto window = windowNumbers_.windowNumber(*element);
    // Matched targets are erased below, so a second element for a window that is already matched
    // is skipped.
    if (!window || !targets.contains(*window)) {
        return false;
    }
    if (!isSwitchableWindow(*element, &result.unreadable)) {
        return false;
    }
    targets.erase(*window);
    // The kept element swaps the short probe timeout for the catalog timeout it will be used with
    // later.
    ax_.setMessagingTimeout(*element, catalogMessagingTimeout);
    result.elements.push_back(*element);
    result.found.insert_or_assign(*window, *element);
    SwitcherCore::TraceEvent event;
    event.kind = SwitcherCore::TraceKind::remoteWindowResolved;
    event.time = clock_.uptimeNanoseconds();
    event.pid = pid;
    event.serverWindow = *window;
    event.detail = static_cast<std::int64_t>(number);
    SwitcherCore::DevelopmentTrace::shared().recordBackground(event);
    // The run stops once the last target has been matched.
    return targets.empty();
}

RemoteProbeResult RemoteWindowDiscovery::probeRemoteTokens(
    std::int32_t pid, std::unordered_set<std::uint32_t> targets, std::uint64_t next, bool exhausted,
    const Clock& now, const CurrencyCheck& isCurrent) const {
    RemoteProbeResult result;
    result.next = next;
    result.exhausted = exhausted;
    // Without a token function or targets, the cursor comes back unchanged and `inspected` stays
    // 0.
    if (!createElement_ || targets.empty()) {
        return result;
    }
    SwitcherCore::ProbeCursor cursor(next);
    cursor.exhausted = exhausted;
    // The cursor tries numbers from `next` on, bounded by `probeLimit` and by `probeBudget` as
    // measured with `now`, and stops when the step returns true.
    result.inspected = cursor.advance(probeLimit, probeBudget, now, [&](std::uint64_t number) {
        return inspectToken(pid, number, targets, result, isCurrent);
    });
    result.next = cursor.next;
    result.exhausted = cursor.exhausted;
    return result;
}

std::optional<AXElement>
RemoteWindowDiscovery::resolveElement(const WindowRecord& record,
                                      const CurrencyCheck& isCurrent) const {
    if (!record.serverID || !isCurrent()) {
        return std::nullopt;
    }
    const std::uint32_t serverID = *record.serverID;
    const std::int32_t pid = record.process.pid;
    // If uptime reads 100.0 here, the listed scan and the probing below both give up at 100.12.
    const double deadline = clock_.uptimeSeconds() + resolveBudget;

    auto application = ax_.createApplication(pid);
    ax_.setMessagingTimeout(application, catalogMessagingTimeout);
    AXValue value;
    std::vector<AXElement> listed;
    if (ax_.copyAttributeValue(application, "AXWindows", value) == AXError::success) {
        if (auto* elements = std::get_if<std::vector<AXElement>>(&value)) {
            listed = std::move(*elements);
        }
    }
    // The deadline and currency are checked before each element's Accessibility calls, not only
    // between probe runs.
    for (const auto& element : listed) {
        if (!isCurrent() || clock_.uptimeSeconds() >= deadline) {
            return std::nullopt;
        }
        ax_.setMessagingTimeout(element, catalogMessagingTimeout);
        std::int32_t owner = 0;
        // A listed element matches only when both its owning pid and its window number agree with
        // the record.
        if (ax_.elementPid(element, owner) != AXError::success || owner != pid ||
            windowNumbers_.windowNumber(element) != serverID) {
            continue;
        }
        if (isSwitchableWindow(element, nullptr)) {
            return element;
        }
    }

    if (!isCurrent()) {
        return std::nullopt;
    }
    // Probing starts at number 0 on every resolve; no cursor is shared with other callers.
    auto now = [this] { return clock_.uptimeSeconds(); };
    SwitcherCore::ProbeCursor cursor(0);
    while (clock_.uptimeSeconds() < deadline) {
        auto run =
            probeRemoteTokens(pid, {serverID}, cursor.next, cursor.exhausted, now, isCurrent);
        cursor.next = run.next;
        cursor.exhausted = run.exhausted;
        // An element that was found is still dropped if the state went stale during the run.
        if (auto it = run.found.find(serverID); it != run.found.end() && isCurrent()) {
            return it->second;
        }
        // A run that tried no numbers (exhausted, or stopped at once as stale) would make no
        // progress, so the loop ends.
        if (run.inspected == 0 || !isCurrent()) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint64_t>>
RemoteWindowDiscovery::spaceIDs(std::uint32_t window) const {
    // Absent lookups give none, which `spacedWindowIDs` treats as keeping the window a target.
    if (!connection_ || !spaces_) {
        return std::nullopt;
    }
    const std::uint32_t ids[1] = {window};
    auto answer = spaces_(connection_(), allSpacesMask, ids);
    const auto* list = answer ? answer->array() : nullptr;
    if (list == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> spaces;
    for (const auto& entry : *list) {
        // Entries that do not read as 64-bit integers are dropped, so a list made only of such
        // entries comes back empty.
        if (auto id = entry.uint64()) {
            spaces.push_back(*id);
        }
    }
    return spaces;
}

} // namespace SwitcherApp
