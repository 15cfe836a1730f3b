#pragma once

// User defaults kept in a file: `<XDG config>/<namespace>/defaults.json` (the namespace is the
// bundle identifier, or the build's fallback), one JSON object of keys. The folder is the user's
// own (created 0700, used only while nobody else may enter it), the file is created 0600 and
// replaced as a whole on every change. A missing, unreadable or corrupt file reads as empty, and
// a value that is not a Boolean reads as false; entries of other kinds are kept when the file is
// rewritten.

#include "platform/Defaults.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

class DefaultsStore final : public Defaults {
public:
    static constexpr std::string_view fileName = "defaults.json";
    // The largest file read; a larger one reads as empty.
    static constexpr std::size_t fileLimit = std::size_t{1} << 16;

    // The store of the application with that bundle identifier.
    static std::unique_ptr<DefaultsStore> forBundle(const std::optional<std::string>& identifier);
    // The store in `folder` (created when a value is set).
    explicit DefaultsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // Any thread.
    bool boolForKey(std::string_view key) override;
    // Keeps the value in memory and writes the file; a failure to write is logged, and the
    // value still holds for this process.
    void setBool(bool value, std::string_view key) override;

private:
    nlohmann::ordered_json& values();
    bool save(const std::string& text) const;

    const std::filesystem::path folder_;
    std::mutex mutex_;
    // Read on first use.
    std::optional<nlohmann::ordered_json> values_;
};

} // namespace platform::posix
