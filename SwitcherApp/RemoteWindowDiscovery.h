#pragma once

// Reaches windows that the window server lists but the application's Accessibility window list
// does not (windows on other Spaces among them) by building elements from remote tokens: a
// token names an application and an element number, and the numbers are tried one after
// another in small, time-boxed runs until every target window is matched.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "platform/Host.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

struct RemoteProbeResult {
    // The cursor after the run.
    std::uint64_t next = 0;
    bool exhausted = false;
    // Accepted elements in the order found, and by window id.
    std::vector<platform::AXElement> elements;
    std::unordered_map<std::uint32_t, platform::AXElement> found;
    // Numbers tried, and elements whose role could not be read.
    std::int64_t inspected = 0;
    std::int64_t unreadable = 0;
};

// The 20 bytes of a remote token, all little-endian: pid, 0, 0x636F636F, element number.
std::array<std::uint8_t, 20> remoteToken(std::int32_t pid, std::uint64_t number);

// Holds only the functions it looked up when it was created; calls share no state, so one
// instance may serve several threads.
class RemoteWindowDiscovery {
public:
    using Clock = std::function<double()>;
    using CurrencyCheck = std::function<bool()>;

    explicit RemoteWindowDiscovery(const platform::Host& host);
    RemoteWindowDiscovery(const RemoteWindowDiscovery&) = delete;
    RemoteWindowDiscovery& operator=(const RemoteWindowDiscovery&) = delete;

    // Whether elements can be built from tokens at all.
    bool canCreateElements() const { return static_cast<bool>(createElement_); }

    // The windows remote probing should be able to reach: discovery candidates that are not
    // attached to another window and that the window server does not place on no Space.
    std::unordered_set<std::uint32_t> spacedWindowIDs(std::span<const ServerWindow> windows) const;

    // One run: numbers from `next` on, at most 256 of them and for at most 0.02 s by `now`,
    // until every target is found or `isCurrent` says no.
    RemoteProbeResult probeRemoteTokens(std::int32_t pid, std::unordered_set<std::uint32_t> targets,
                                        std::uint64_t next, bool exhausted, const Clock& now,
                                        const CurrencyCheck& isCurrent) const;

    // The per-number step of a run; true to stop the run.
    bool inspectToken(std::int32_t pid, std::uint64_t number,
                      std::unordered_set<std::uint32_t>& targets, RemoteProbeResult& result,
                      const CurrencyCheck& isCurrent) const;

    // A usable element for a record whose stored element no longer works, within about 0.12 s:
    // the application's window list first, then remote probing.
    std::optional<platform::AXElement> resolveElement(const WindowRecord& record,
                                                      const CurrencyCheck& isCurrent) const;

    // The Space ids of one window in the server's order; absent when the functions are missing
    // or the call gives no array. An empty list proves the window is on no Space.
    std::optional<std::vector<std::uint64_t>> spaceIDs(std::uint32_t window) const;

    static constexpr std::int64_t probeLimit = 256;
    static constexpr double probeBudget = 0.02;
    static constexpr double resolveBudget = 0.12;

private:
    // Role "AXWindow" with subrole "AXStandardWindow" or "AXDialog".
    bool isSwitchableWindow(const platform::AXElement& element, std::int64_t* unreadable) const;

    platform::Accessibility& ax_;
    platform::Clock& clock_;
    const WindowNumberLookup windowNumbers_;
    const platform::Accessibility::CreateWithRemoteTokenFunction createElement_;
    const platform::WindowServer::MainConnectionIDFunction connection_;
    const platform::WindowServer::CopySpacesForWindowsFunction spaces_;
};

} // namespace SwitcherApp
