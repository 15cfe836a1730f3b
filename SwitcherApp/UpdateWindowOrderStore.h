#pragma once

// The window order carried across an update relaunch: the receipt file "order.json" that the
// catalog writes just before the relaunch and reads back (and removes) at the next launch.

#include "SwitcherApp/UpdateWindowIdentity.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SwitcherApp {

// Writes and reads the receipt "order.json" in the folder "update-window-order" of the caches
// folder named after the namespace. A receipt counts only when it was written in this boot
// session, by this application, by this user into a private folder, at most five minutes ago.
// Every operation works through a descriptor of the checked folder, so the folder cannot be
// swapped between the check and the use. No lock: one operation at a time.
class UpdateWindowOrderStore final {
public:
    using BootReader = std::function<std::optional<std::string>()>;
    using UptimeReader = std::function<double()>;

    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::size_t maximumIdentities = 2048;
    static constexpr std::size_t maximumFileSize = 0x80000;
    static constexpr double maximumAge = 300;
    // Seconds after which a temporary file that a killed save left behind is removed by the
    // next save.
    static constexpr std::int64_t staleTemporaryAge = 300;
    static constexpr std::string_view folderName = "update-window-order";
    static constexpr std::string_view fileName = "order.json";

    // The content of the file.
    struct Receipt {
        std::int64_t schema = schemaVersion;
        std::string namespace_;
        std::string boot;
        double uptime = 0;
        std::vector<UpdateWindowIdentity> order;
    };

    // `boot` gives the boot-session id (usually `bootSession`), `uptime` the system uptime in
    // seconds; both are read at each save and load.
    UpdateWindowOrderStore(std::string namespace_, BootReader boot, UptimeReader uptime);

    // The bundle identifier, or the fallback namespace when the bundle has none.
    static std::string namespaceFor(const std::optional<std::string>& bundleIdentifier);
    // The boot-session id of this boot, or none when it cannot be read.
    static std::optional<std::string> bootSession();

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& namespace_() const { return receiptNamespace_; }

    // True when a valid receipt of `order` is in place. Any failure once the folder was found
    // private leaves no receipt at all. A save also removes temporary files that saves killed
    // before their rename left in the folder (`staleTemporaryAge`).
    bool save(const std::vector<UpdateWindowIdentity>& order) const;
    // The order of a valid receipt. With `consume` the file is removed, valid or not; without it
    // nothing changes.
    std::optional<std::vector<UpdateWindowIdentity>> load(bool consume) const;
    // Whether the folder is a private folder of this user (after creating it when asked).
    bool preparePrivateDirectory(bool create) const;
    // Removes the receipt when the folder is private; true when no receipt remains.
    bool removeReceipt() const;

    // The receipt's JSON text; none when a value cannot be encoded or the text is too long.
    static std::optional<std::string> encode(const Receipt& receipt);
    // The receipt in `text`, every key present and of its type; the values' meaning (schema,
    // namespace, limits) is checked by `load`.
    static std::optional<Receipt> decode(std::string_view text);
    // Whether `order` keeps the receipt's limits: count, identity values, no duplicates.
    static bool orderIsValid(const std::vector<UpdateWindowIdentity>& order);

private:
    std::string receiptNamespace_;
    std::filesystem::path directory_;
    BootReader boot_;
    UptimeReader uptime_;
};

} // namespace SwitcherApp
