#include "core/PreviewBudgets.h"

namespace SwitcherCore {

void CaptureSlots::reconcile(const std::unordered_set<std::uint32_t>& windows) {
    std::erase_if(revisions_, [&](const auto& entry) { return !windows.contains(entry.first); });
    for (std::uint32_t window : windows) {
        if (!revisions_.contains(window)) {
            revisions_.emplace(window, ++revision_);
        }
    }
}

bool CaptureSlots::contains(std::uint32_t window) const {
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const auto& request) { return request.second.window == window; });
}

std::optional<CaptureSlots::Ticket> CaptureSlots::begin(std::uint32_t window) {
    if (stalled() || outstanding() >= limit_ || contains(window)) {
        return std::nullopt;
    }
    auto found = revisions_.find(window);
    if (found == revisions_.end()) {
        return std::nullopt;
    }
    const Ticket ticket{++serial_, window, found->second};
    requests_.emplace(ticket.serial, ticket);
    return ticket;
}

bool CaptureSlots::timeout(const Ticket& ticket) {
    auto found = requests_.find(ticket.serial);
    if (found == requests_.end() || found->second != ticket) {
        return false;
    }
    return expired_.insert(ticket.serial).second;
}

bool CaptureSlots::finish(const Ticket& ticket) {
    // Compare before removing: a ticket that only shares the serial must not free the slot of
    // the capture that is really running, nor leave its timeout stalling admission for good.
    auto found = requests_.find(ticket.serial);
    if (found == requests_.end() || found->second != ticket) {
        return false;
    }
    requests_.erase(found);
    if (expired_.erase(ticket.serial) != 0) {
        return false; // a late result is not used, but admission resumes
    }
    auto current = revisions_.find(ticket.window);
    return current != revisions_.end() && current->second == ticket.revision;
}

void CaptureSlots::invalidate() {
    revisions_.clear();
}

std::optional<std::uint64_t> CaptureSlots::revision(std::uint32_t window) const {
    auto found = revisions_.find(window);
    if (found == revisions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace SwitcherCore
