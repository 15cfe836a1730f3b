/*
 * Finds the user's cache, data and config folders. Each folder is the absolute path held in its
 * XDG variable, or else a fixed relative path joined onto the home folder. The home folder is
 * $HOME, or failing that the user database entry for the effective user. An empty path means no
 * home folder could be found. The file also picks the folder name for the application's own files
 * and checks that a name stays a single path component.
 */
#include "platform/posix/UserFolders.h"

#include <array>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace platform::posix {

namespace {

std::filesystem::path homeFolder() {
    // A relative or empty $HOME is passed over like an unset one, so the home folder is always
    // absolute or empty.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // getpwuid_r copies the entry's strings into this buffer; when 4096 bytes are too few the call
    // fails and the result is empty.
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

// XDG asks to ignore a relative path in the variable.
std::filesystem::path userFolder(const char* variable, const std::filesystem::path& inHome) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    const std::filesystem::path home = homeFolder();
    // An empty home stays empty rather than becoming the bare relative part, such as ".cache",
    // which would resolve against the working directory.
    return home.empty() ? home : home / inHome;
}

} // namespace

std::filesystem::path cachesFolder() {
    return userFolder("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path applicationSupportFolder() {
    return userFolder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::filesystem::path configFolder() {
    return userFolder("XDG_CONFIG_HOME", ".config");
}

std::string applicationNamespace(const std::optional<std::string>& bundleIdentifier) {
    if (bundleIdentifier && !bundleIdentifier->empty()) {
        return *bundleIdentifier;
    }
    return std::string(fallbackNamespace);
}

bool isFolderName(std::string_view name) {
    // The two-character view holds both '/' and NUL, so an embedded NUL is rejected; a view built
    // from the literal alone would stop at the NUL and hold only '/'.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace platform::posix
