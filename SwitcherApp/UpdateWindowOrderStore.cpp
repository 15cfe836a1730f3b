#include "SwitcherApp/UpdateWindowOrderStore.h"

#include "platform/Utf8.h"
#include "platform/posix/BootSession.h"
#include "platform/posix/Files.h"
#include "platform/posix/PrivateFolder.h"
#include "platform/posix/Process.h"
#include "platform/posix/UserFolders.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

namespace SwitcherApp {

// ---------------------------------------------------------------------------------------------
// File helpers

namespace {

using platform::posix::createFolders;
using platform::posix::isFolderName;
using platform::posix::isPrivateFolder;
using platform::posix::isTemporaryName;
using platform::posix::openFolder;
using platform::posix::readRegularFile;
using platform::posix::UniqueFd;

// Removes the temporaries of saves that were killed before their rename: this user's regular
// files in `folder` with our temporary names, last changed more than `age` seconds ago. A save in
// flight, of this process or another, changed its own file within that time and keeps it.
void removeStaleTemporaries(int folder, std::int64_t age) {
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) {
        return;
    }
    listing.release(); // closed with the listing
    ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const ::dirent* entry = ::readdir(entries)) {
        if (!isTemporaryName(entry->d_name)) {
            continue;
        }
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
            continue;
        }
        if (now.tv_sec - status.st_mtim.tv_sec > age) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
    ::closedir(entries);
}

// ---------------------------------------------------------------------------------------------
// JSON values, each checked for its type and range

using Json = nlohmann::json;

// An integer written as an integer, exactly as a 64-bit signed value.
std::optional<std::int64_t> exactInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// A number as a double: a floating-point value as written, an integer only when a double holds
// it exactly (a launch date must compare equal after the round trip).
std::optional<double> exactNumber(const Json& value) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    constexpr std::int64_t exactLimit = std::int64_t{1} << 53;
    if (auto integer = exactInteger(value);
        integer && *integer >= -exactLimit && *integer <= exactLimit) {
        return static_cast<double>(*integer);
    }
    return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<UpdateWindowIdentity> decodeIdentity(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const Json* pid = member(value, "pid");
    const Json* launchedAt = member(value, "launchedAt");
    if (pid == nullptr || launchedAt == nullptr) {
        return std::nullopt;
    }
    auto pidValue = exactInteger(*pid);
    auto launchValue = exactNumber(*launchedAt);
    if (!pidValue || *pidValue < std::numeric_limits<std::int32_t>::min() ||
        *pidValue > std::numeric_limits<std::int32_t>::max() || !launchValue) {
        return std::nullopt;
    }
    UpdateWindowIdentity identity{static_cast<std::int32_t>(*pidValue), *launchValue, std::nullopt};
    if (const Json* window = member(value, "window")) {
        auto windowValue = exactInteger(*window);
        if (!windowValue || *windowValue < 0 ||
            *windowValue > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        identity.window = static_cast<std::uint32_t>(*windowValue);
    }
    return identity;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The store

// The file name goes to the system calls as it is.
static_assert(UpdateWindowOrderStore::fileName.data()[UpdateWindowOrderStore::fileName.size()] ==
              '\0');

UpdateWindowOrderStore::UpdateWindowOrderStore(std::string namespace_, BootReader boot,
                                               UptimeReader uptime)
    : receiptNamespace_(std::move(namespace_)), boot_(std::move(boot)), uptime_(std::move(uptime)) {
    // A namespace that is not one plain folder name (say, with a slash) would lead outside the
    // caches folder: such a store keeps no folder, and every operation fails.
    std::filesystem::path caches = platform::posix::cachesFolder();
    if (!caches.empty() && isFolderName(receiptNamespace_)) {
        directory_ = caches / receiptNamespace_ / folderName;
    }
}

std::string
UpdateWindowOrderStore::namespaceFor(const std::optional<std::string>& bundleIdentifier) {
    return platform::posix::applicationNamespace(bundleIdentifier);
}

std::optional<std::string> UpdateWindowOrderStore::bootSession() {
    // The value with its terminating NUL takes 2 to 127 bytes.
    std::array<char, 127> buffer{};
    const std::size_t length = platform::posix::readBootSession(buffer, buffer.size() - 1);
    if (length == 0) {
        return std::nullopt;
    }
    std::string_view value(buffer.data(), length);
    value = value.substr(0, value.find('\0'));
    return platform::repairedUtf8(value);
}

bool UpdateWindowOrderStore::orderIsValid(const std::vector<UpdateWindowIdentity>& order) {
    if (order.size() > maximumIdentities) {
        return false;
    }
    UpdateWindowIdentity::Set seen;
    seen.reserve(order.size());
    for (const auto& identity : order) {
        if (identity.pid < 1 || !std::isfinite(identity.launchedAt) || identity.launchedAt <= 0 ||
            identity.window == std::optional<std::uint32_t>(0) || !seen.insert(identity).second) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> UpdateWindowOrderStore::encode(const Receipt& receipt) {
    // JSON has no NaN or infinity (the encoder would write null): such a value cannot be encoded.
    if (!std::isfinite(receipt.uptime)) {
        return std::nullopt;
    }
    for (const auto& identity : receipt.order) {
        if (!std::isfinite(identity.launchedAt)) {
            return std::nullopt;
        }
    }
    Json order = Json::array();
    for (const auto& identity : receipt.order) {
        Json entry = {{"pid", identity.pid}, {"launchedAt", identity.launchedAt}};
        if (identity.window) {
            entry["window"] = *identity.window;
        }
        order.push_back(std::move(entry));
    }
    Json object = {{"schema", receipt.schema},
                   {"namespace", receipt.namespace_},
                   {"boot", receipt.boot},
                   {"uptime", receipt.uptime},
                   {"order", std::move(order)}};
    std::string text;
    try {
        // Strict: a string that is not UTF-8 is an encoding error, not silently altered.
        text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (text.size() > maximumFileSize) {
        return std::nullopt;
    }
    return text;
}

std::optional<UpdateWindowOrderStore::Receipt>
UpdateWindowOrderStore::decode(std::string_view text) {
    const Json object = Json::parse(text.begin(), text.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    const Json* schema = member(object, "schema");
    const Json* namespace_ = member(object, "namespace");
    const Json* boot = member(object, "boot");
    const Json* uptime = member(object, "uptime");
    const Json* order = member(object, "order");
    if (schema == nullptr || namespace_ == nullptr || boot == nullptr || uptime == nullptr ||
        order == nullptr || !namespace_->is_string() || !boot->is_string() || !order->is_array()) {
        return std::nullopt;
    }
    auto schemaValue = exactInteger(*schema);
    auto uptimeValue = exactNumber(*uptime);
    if (!schemaValue || !uptimeValue || order->size() > maximumIdentities) {
        return std::nullopt;
    }
    Receipt receipt;
    receipt.schema = *schemaValue;
    receipt.namespace_ = namespace_->get<std::string>();
    receipt.boot = boot->get<std::string>();
    receipt.uptime = *uptimeValue;
    receipt.order.reserve(order->size());
    for (const Json& entry : *order) {
        auto identity = decodeIdentity(entry);
        if (!identity) {
            return std::nullopt;
        }
        receipt.order.push_back(*identity);
    }
    return receipt;
}

bool UpdateWindowOrderStore::preparePrivateDirectory(bool create) const {
    if (directory_.empty() || (create && !createFolders(directory_))) {
        return false;
    }
    UniqueFd folder = openFolder(directory_);
    return folder && isPrivateFolder(folder.get());
}

bool UpdateWindowOrderStore::removeReceipt() const {
    if (directory_.empty()) {
        return false;
    }
    UniqueFd folder = openFolder(directory_);
    if (!folder || !isPrivateFolder(folder.get())) {
        return false;
    }
    return ::unlinkat(folder.get(), fileName.data(), 0) == 0 || errno == ENOENT;
}

bool UpdateWindowOrderStore::save(const std::vector<UpdateWindowIdentity>& order) const {
    if (directory_.empty()) {
        return false;
    }
    // The old receipt goes first, so that every failure below leaves none. A receipt that
    // cannot be removed would outlive this failed save: that is a failure too.
    if (UniqueFd folder = openFolder(directory_); folder && isPrivateFolder(folder.get())) {
        if (::unlinkat(folder.get(), fileName.data(), 0) != 0 && errno != ENOENT) {
            return false;
        }
        removeStaleTemporaries(folder.get(), staleTemporaryAge);
    }

    std::optional<std::string> boot = boot_ ? boot_() : std::nullopt;
    if (!boot || boot->empty()) {
        return false;
    }
    // One reading, checked and then written: the receipt carries the value that was checked.
    const double uptime = uptime_ ? uptime_() : std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(uptime) || !orderIsValid(order)) {
        return false;
    }
    if (!createFolders(directory_)) {
        return false;
    }
    UniqueFd folder = openFolder(directory_);
    if (!folder || !isPrivateFolder(folder.get())) {
        return false;
    }
    std::optional<std::string> text =
        encode(Receipt{schemaVersion, receiptNamespace_, *boot, uptime, order});
    return text && platform::posix::replaceFile(folder.get(), fileName.data(), *text);
}

std::optional<std::vector<UpdateWindowIdentity>> UpdateWindowOrderStore::load(bool consume) const {
    if (directory_.empty()) {
        return std::nullopt;
    }
    UniqueFd folder = openFolder(directory_);
    if (!folder || !isPrivateFolder(folder.get())) {
        return std::nullopt;
    }

    auto read = [&]() -> std::optional<std::vector<UpdateWindowIdentity>> {
        // Non-blocking: a FIFO in its place must not hang the launch.
        UniqueFd file(::openat(folder.get(), fileName.data(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            return std::nullopt;
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || (status.st_mode & 077) != 0 || status.st_nlink != 1 ||
            status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > maximumFileSize) {
            return std::nullopt;
        }
        // Exactly the size checked: a file that changed size meanwhile is refused.
        const platform::posix::FileContents contents = readRegularFile(file.get(), maximumFileSize);
        if (!contents || contents.text.size() != static_cast<std::size_t>(status.st_size)) {
            return std::nullopt;
        }
        std::optional<Receipt> receipt = decode(contents.text);
        if (!receipt || receipt->schema != schemaVersion ||
            receipt->namespace_ != receiptNamespace_) {
            return std::nullopt;
        }
        std::optional<std::string> boot = boot_ ? boot_() : std::nullopt;
        if (!boot || boot->empty() || *boot != receipt->boot) {
            return std::nullopt;
        }
        const double now = uptime_ ? uptime_() : std::numeric_limits<double>::quiet_NaN();
        // Finite values only: NaN would slip through both comparisons below.
        if (!std::isfinite(receipt->uptime) || !std::isfinite(now) || receipt->uptime > now ||
            now - receipt->uptime > maximumAge) {
            return std::nullopt;
        }
        if (!orderIsValid(receipt->order)) {
            return std::nullopt;
        }
        return std::move(receipt->order);
    };

    std::optional<std::vector<UpdateWindowIdentity>> order = read();
    if (consume && isPrivateFolder(folder.get())) {
        ::unlinkat(folder.get(), fileName.data(), 0);
    }
    return order;
}

} // namespace SwitcherApp
