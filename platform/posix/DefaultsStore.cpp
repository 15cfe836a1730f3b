/*
 * Keeps user defaults as one JSON object in a file of the configuration folder, read on first
 * access and rewritten whole on every set. The mutex guards the cached values_, so values() is
 * called only with it held. A store without a folder reads as empty and saves nothing.
 */
#include "platform/posix/DefaultsStore.h"

#include "platform/Log.h"
#include "platform/posix/JsonFile.h"
#include "platform/posix/PrivateFolder.h"
#include "platform/posix/UserFolders.h"

#include <memory>

namespace platform::posix {

std::unique_ptr<DefaultsStore>
DefaultsStore::forBundle(const std::optional<std::string>& identifier) {
    // A namespace that is not one plain folder name would lead outside the config folder: its
    // store keeps no folder, reads as empty and writes nothing.
    const std::string space = applicationNamespace(identifier);
    const std::filesystem::path config = configFolder();
    return std::make_unique<DefaultsStore>(
        config.empty() || !isFolderName(space) ? std::filesystem::path() : config / space);
}

nlohmann::ordered_json& DefaultsStore::values() {
    if (!values_) {
        std::optional<nlohmann::ordered_json> read;
        if (!folder_.empty()) {
            read = readJSONFile(folder_ / fileName, fileLimit);
        }
        // A missing, unreadable or non-object file reads as an empty object; the cache then stays,
        // so later changes to the file are not seen.
        values_ = read && read->is_object() ? std::move(*read) : nlohmann::ordered_json::object();
    }
    return *values_;
}

bool DefaultsStore::boolForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto& all = values();
    const auto found = all.find(key);
    // A key holding something other than a boolean reads as false, like a missing key.
    return found != all.end() && found->is_boolean() && found->get<bool>();
}

void DefaultsStore::setBool(bool value, std::string_view key) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        values()[std::string(key)] = value;
        // Invalid UTF-8 in strings is replaced instead of throwing.
        text = values_->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        text += '\n';
        // The new value stays in memory even when saving fails; only the log line, written after
        // the lock is released, records it.
        if (save(text)) {
            return;
        }
    }
    log(LogCategory::lifecycle, LogLevel::error,
        "User defaults could not be written to " + (folder_ / fileName).string());
}

bool DefaultsStore::save(const std::string& text) const {
    if (folder_.empty() || !createFolders(folder_)) {
        return false;
    }
    const UniqueFd folder = openFolder(folder_);
    // The privacy check and the write go through the same opened folder descriptor.
    return folder && isPrivateFolder(folder.get()) &&
           replaceFile(folder.get(), fileName.data(), text);
}

} // namespace platform::posix
