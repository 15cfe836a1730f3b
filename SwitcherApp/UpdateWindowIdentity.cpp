/*
 * Hashes identities and keeps a restored window order in step with its focus stamps. markObserved
 * moves an identity ahead of every one with a lower stamp. remove takes an identity out of both
 * the order and the stamps. prune drops identities of gone processes or windows, then every stamp
 * whose identity left the order. positionMap and leadingPresent only read an order.
 */
#include "SwitcherApp/UpdateWindowIdentity.h"

#include <algorithm>
#include <functional>

namespace SwitcherApp {

std::size_t
UpdateWindowIdentity::Hash::operator()(const UpdateWindowIdentity& identity) const noexcept {
    std::size_t seed = std::hash<std::int32_t>{}(identity.pid);
    auto mix = [&seed](std::size_t value) {
        // Each field's hash is mixed into the running seed with shifts of the seed itself.
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<double>{}(identity.launchedAt));
    // Setting bit 32 keeps a present window, even window 0, apart from an absent one, which mixes
    // 0.
    mix(identity.window ? std::hash<std::uint64_t>{}(std::uint64_t{1} << 32 | *identity.window)
                        : 0);
    return seed;
}

UpdateWindowIdentity::Map<std::int64_t>
UpdateWindowIdentity::positionMap(const std::vector<UpdateWindowIdentity>& order) {
    Map<std::int64_t> positions;
    positions.reserve(order.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        positions.emplace(order[index], static_cast<std::int64_t>(index));
    }
    return positions;
}

bool UpdateWindowIdentity::leadingPresent(const std::vector<UpdateWindowIdentity>& order,
                                          const Set& present) {
    const std::size_t leading = std::min<std::size_t>(2, order.size());
    return std::all_of(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(leading),
        [&present](const UpdateWindowIdentity& identity) { return present.contains(identity); });
}

void RestoredWindowOrder::markObserved(const UpdateWindowIdentity& identity,
                                       std::uint64_t observation) {
    auto stamp = [this](const UpdateWindowIdentity& of) -> std::uint64_t {
        auto found = observations.find(of);
        return found == observations.end() ? 0 : found->second;
    };
    // A stamp no newer than the one held (0 when none) changes nothing, so an observation of 0 is
    // never recorded.
    if (stamp(identity) >= observation) {
        return;
    }
    observations[identity] = observation;
    std::erase(order, identity);
    // With A, C, B stamped 5, 3, 0, marking B with 4 erases B and inserts it before C, the first
    // with a stamp below 4: A, B, C.
    auto later = std::find_if(order.begin(), order.end(), [&](const UpdateWindowIdentity& other) {
        return stamp(other) < observation;
    });
    order.insert(later, identity);
}

std::optional<std::uint64_t> RestoredWindowOrder::remove(const UpdateWindowIdentity& identity) {
    std::erase(order, identity);
    auto found = observations.find(identity);
    if (found == observations.end()) {
        return std::nullopt;
    }
    std::uint64_t observation = found->second;
    observations.erase(found);
    return observation;
}

void RestoredWindowOrder::prune(const UpdateWindowIdentity::Set& processes,
                                const std::optional<UpdateWindowIdentity::Set>& windows) {
    std::erase_if(order, [&](const UpdateWindowIdentity& identity) {
        if (!processes.contains(identity.processIdentity())) {
            return true;
        }
        // While windows is unknown, the window identities of running processes stay.
        return identity.window.has_value() && windows.has_value() && !windows->contains(identity);
    });
    UpdateWindowIdentity::Set kept(order.begin(), order.end());
    // Stamps of identities no longer in the order are dropped.
    std::erase_if(observations, [&kept](const auto& entry) { return !kept.contains(entry.first); });
}

} // namespace SwitcherApp
