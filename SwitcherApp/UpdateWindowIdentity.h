#pragma once

// What names a window across an update relaunch of this application: one identity per process
// or window, and the order restored from the receipt, which the catalog merges its focus
// observations into until real observations have replaced it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

// One process, or one window of it, named so that it survives a relaunch of this application:
// the pid with the process's launch date (seconds since 1970) tells a reused pid apart, and the
// window-server number names the window. No window: the application itself.
struct UpdateWindowIdentity {
    std::int32_t pid = 0;
    double launchedAt = 0;
    std::optional<std::uint32_t> window;

    friend bool operator==(const UpdateWindowIdentity&, const UpdateWindowIdentity&) = default;

    struct Hash {
        std::size_t operator()(const UpdateWindowIdentity& identity) const noexcept;
    };
    using Set = std::unordered_set<UpdateWindowIdentity, Hash>;
    template <typename Value> using Map = std::unordered_map<UpdateWindowIdentity, Value, Hash>;

    // The identity of the owning process: the same pid and launch date, no window.
    UpdateWindowIdentity processIdentity() const { return {pid, launchedAt, std::nullopt}; }

    // Each identity's position in `order` (which holds no duplicates).
    static Map<std::int64_t> positionMap(const std::vector<UpdateWindowIdentity>& order);
    // Whether the first two identities of `order` (fewer when it is shorter) are all present.
    static bool leadingPresent(const std::vector<UpdateWindowIdentity>& order, const Set& present);
};

// The order read from a receipt, most recently used first, and the focus stamps of identities
// observed focused since the relaunch; an identity without a stamp counts as 0.
struct RestoredWindowOrder {
    std::vector<UpdateWindowIdentity> order;
    UpdateWindowIdentity::Map<std::uint64_t> observations;

    // Records a focus observation: an identity whose stamp grows moves in front of every identity
    // observed earlier (or never).
    void markObserved(const UpdateWindowIdentity& identity, std::uint64_t observation);
    // Drops the identity from the order and returns its observation, when it had one.
    std::optional<std::uint64_t> remove(const UpdateWindowIdentity& identity);
    // Keeps the identities whose process is in `processes` (window-less identities, one per
    // running process) and, while `windows` is known, whose window is in it.
    void prune(const UpdateWindowIdentity::Set& processes,
               const std::optional<UpdateWindowIdentity::Set>& windows);
};

} // namespace SwitcherApp
