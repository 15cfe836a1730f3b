#include "core/DiscoveryBudgets.h"

#include <algorithm>

namespace SwitcherCore {

namespace {

// The file manager always has its own presence on the desktop; a card for it without windows
// would only duplicate that.
constexpr std::string_view fileManagerBundleIdentifier = "com.apple.finder";

} // namespace

bool ApplicationEntryPolicy::eligible(std::optional<std::string_view> bundleIdentifier,
                                      bool regular, bool inventoryReady, std::int64_t windowCount) {
    if (bundleIdentifier == fileManagerBundleIdentifier) {
        return false;
    }
    return regular && inventoryReady && windowCount == 0;
}

bool RetryBackoff::isDue(double now, bool hasWindowEvidence) const {
    return now >= deadline || hasWindowEvidence;
}

void RetryBackoff::failed(double now) {
    deadline = now + delay;
    delay = std::min(delay * 2, maximumDelay);
}

void RetryBackoff::reset() {
    deadline = 0;
    delay = initialDelay;
}

} // namespace SwitcherCore
