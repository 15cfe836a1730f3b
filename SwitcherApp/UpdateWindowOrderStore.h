#pragma once

// The window order carried across an update relaunch: the receipt file "order.json" that the
// catalog writes just before the relaunch and reads back (and removes) at the next launch, the
// identities it holds, and the restored order the catalog merges its focus observations into.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    static constexpr std::string_view fallbackNamespace = "local.Brackenor.buildcheck";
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
    // The user's caches folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache;
    // empty when neither can be found.
    static std::filesystem::path cachesFolder();
    // The boot-session id of this boot, or none when it cannot be read.
    static std::optional<std::string> bootSession();

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& namespace_() const { return receiptNamespace_; }

    // True when a valid receipt of `order` is in place. Any failure once the folder was found
    // private leaves no receipt at all.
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
