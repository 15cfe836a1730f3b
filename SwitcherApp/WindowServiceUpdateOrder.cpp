// The save side of the window order across an update relaunch: just before the relaunch the
// shell has the catalog write its most-recently-used order as identities that the next launch
// can match again, and learns whether the receipt still matches the catalog once it is written.
// The file work runs on "Update order handoff", so a slow disk never holds "Window state"; a
// removal is queued on that same queue, so it always lands behind the writes handed over before.

#include "SwitcherApp/WindowService.h"

#include <unordered_map>

namespace SwitcherApp {

std::optional<std::vector<UpdateWindowIdentity>> Catalog::identityOrder() const {
    std::unordered_map<std::uint32_t, WindowRecord> byID;
    for (WindowRecord& record : allRecords()) {
        byID.emplace(record.id, std::move(record));
    }
    std::vector<UpdateWindowIdentity> order;
    order.reserve(mru_.order().size());
    UpdateWindowIdentity::Set seen;
    for (const std::uint32_t id : mru_.order()) {
        const auto found = byID.find(id);
        if (found == byID.end()) {
            continue;
        }
        std::optional<UpdateWindowIdentity> identity = found->second.restoreIdentity();
        if (!identity || !seen.insert(*identity).second) {
            return std::nullopt;
        }
        order.push_back(*identity);
    }
    // Saving over a restored order whose windows were not all seen again would lose their
    // places: the next launch must still be able to restore them.
    if (restoredOrder_) {
        for (const UpdateWindowIdentity& pending : restoredOrder_->order) {
            if (!seen.contains(pending)) {
                return std::nullopt;
            }
        }
    }
    return order;
}

void WindowService::saveUpdateOrder(SaveCompletion completion) {
    completion.watch(shutdown_);
    onState([completion = std::move(completion)](Catalog& catalog) mutable {
        catalog.beginSaveUpdateOrder(std::move(completion));
    });
}

void Catalog::beginSaveUpdateOrder(SaveCompletion completion) {
    std::optional<std::vector<UpdateWindowIdentity>> order;
    if (!suspended_ && startupReady_) {
        publishWaitingSnapshot();
        order = identityOrder();
    }
    if (!order) {
        // Nothing is written, and a receipt of an earlier successful save stays until the shell
        // discards it.
        answerSave(std::move(completion), false);
        return;
    }
    const std::uint64_t save = ++updateOrderSaves_;
    service_.queueUpdateOrderSave(save, std::move(*order), std::move(completion));
}

void WindowService::queueUpdateOrderSave(std::uint64_t save,
                                         std::vector<UpdateWindowIdentity> order,
                                         SaveCompletion completion) {
    updateOrderIO_->post(weakly([save, order = std::move(order),
                                 completion = std::move(completion)](WindowService& self) mutable {
        self.updateOrderIO_->assertCurrent("UpdateWindowOrderStore.save");
        const bool written = self.updateOrderStore_.save(order);
        self.onState([written, save, order = std::move(order),
                      completion = std::move(completion)](Catalog& catalog) mutable {
            catalog.confirmSavedUpdateOrder(written, save, order, std::move(completion));
        });
    }));
}

void Catalog::confirmSavedUpdateOrder(bool written, std::uint64_t save,
                                      const std::vector<UpdateWindowIdentity>& order,
                                      SaveCompletion completion) {
    bool success = written && !suspended_;
    if (success) {
        // Identities compare field by field: pid, launch date and window (both absent, or both
        // present and equal).
        publishWaitingSnapshot();
        const std::optional<std::vector<UpdateWindowIdentity>> now = identityOrder();
        success = now && *now == order;
    }
    // No receipt may outlive a failed or outdated write. Once a newer save has been handed over,
    // its write replaces this one's file, and a removal queued now would land behind that write
    // and delete the receipt the newer save reports.
    if (!success && save == updateOrderSaves_) {
        queueUpdateOrderRemoval();
    }
    answerSave(std::move(completion), success);
}

void Catalog::answerSave(SaveCompletion completion, bool saved) {
    host_.scheduler.mainLoop().post(
        [completion = std::move(completion), saved]() mutable { completion(saved); });
}

void WindowService::discardUpdateOrder() {
    onState([](Catalog& catalog) { catalog.queueUpdateOrderRemoval(); });
}

void Catalog::queueUpdateOrderRemoval() {
    service_.queueUpdateOrderRemoval();
}

void WindowService::queueUpdateOrderRemoval() {
    updateOrderIO_->post(weakly([](WindowService& self) { self.removeUpdateOrderFile(); }));
}

void WindowService::removeUpdateOrderFile() {
    updateOrderIO_->assertCurrent("WindowService.removeUpdateOrderFile");
    // Only from a folder that is private to this user, never created for it; every failure is
    // ignored.
    updateOrderStore_.removeReceipt();
}

} // namespace SwitcherApp
