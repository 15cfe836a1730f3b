/*
 * Creates status items and lists the live ones. The bar holds them only weakly, so an item drops
 * out once the application releases it.
 */
#include "platform/interface/StatusItem.h"

#include <utility>
#include <vector>

namespace platform {

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    auto item = std::make_shared<StatusItem>(length);
    // Expired entries are pruned each time an item is created.
    std::erase_if(items_, [](const auto& weak) { return weak.expired(); });
    items_.push_back(item);
    return item;
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> live;
    for (const auto& weak : items_) {
        if (auto item = weak.lock()) {
            live.push_back(std::move(item));
        }
    }
    return live;
}

} // namespace platform
