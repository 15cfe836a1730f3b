/*
 * Folder work done through descriptors. openFolder opens a path as a directory without following a
 * final link, and isPrivateFolder checks owner and mode through fstat. openSimulationFolder
 * combines the two, and createFolders makes a path one component at a time. replaceFile writes a
 * temporary file inside an open folder and renames it over the target, and isTemporaryName
 * recognises the names those temporaries carry.
 */
#include "platform/posix/PrivateFolder.h"

#include "platform/Bundle.h"
#include "platform/posix/SymbolicHotKeyFile.h"

#include <array>
#include <climits>
#include <exception>
#include <optional>
#include <string>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

UniqueFd openFolder(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isPrivateFolder(int folder) {
    struct stat status {};
    // 077 covers read, write and search for group and others, so any one of those bits makes the
    // folder not private; ownership is compared with the effective user.
    return ::fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

UniqueFd openSimulationFolder() {
    std::array<char, PATH_MAX> path{};
    UniqueFd folder;
    if (simulationFolder(path)) {
        folder = openFolder(path.data());
        // A folder that opened but fails the check is closed, so the caller gets an empty
        // descriptor either way.
        if (folder && !isPrivateFolder(folder.get())) {
            folder.reset();
        }
    }
    return folder;
}

bool createFolders(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        // The root and the empty last component that a trailing slash yields are only added to the
        // prefix; mkdir is never tried on them.
        if (component == prefix.root_path() || component.empty()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        // The new folder is reopened without following links and its owner is checked. Its mode is
        // then set through the descriptor, since mkdir's 0700 passes through the umask.
        const UniqueFd made = openFolder(prefix);
        struct stat status {};
        if (!made || ::fstat(made.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            ::fchmod(made.get(), 0700) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

// A fresh temporary name nobody can predict: a new UUID followed by ".tmp".
std::optional<std::string> temporaryName() {
    try {
        return RandomIdentifierSource().newIdentifier() + ".tmp";
    } catch (const std::exception&) {
        // The system's random source is unavailable: no name, so no file.
        return std::nullopt;
    }
}

} // namespace

bool replaceFile(int folder, const char* name, std::string_view contents) {
    const std::optional<std::string> temporary = temporaryName();
    if (!temporary) {
        return false;
    }
    UniqueFd file(::openat(folder, temporary->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return false;
    }
    // The creation mode passes through the umask; set it outright.
    const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), contents) &&
                         ::fsync(file.get()) == 0;
    // The rename comes only after the data is flushed, so the name is never moved onto contents
    // that have not reached disk.
    const bool renamed = written && ::renameat(folder, temporary->c_str(), folder, name) == 0;
    file.reset();
    // Any failure after the temporary was created removes it again, so this call leaves no stray
    // temporary.
    if (!renamed) {
        ::unlinkat(folder, temporary->c_str(), 0);
    }
    return renamed;
}

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuidLength = 36;
    // The name must be exactly 40 characters: 36 of UUID text with dashes at 8, 13, 18 and 23,
    // then .tmp, as in 0123abcd-0123-0123-0123-0123456789ab.tmp. Hex digits may be in either case.
    if (name.size() != uuidLength + suffix.size() || !name.ends_with(suffix)) {
        return false;
    }
    for (std::size_t index = 0; index < uuidLength; ++index) {
        const char c = name[index];
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

} // namespace platform::posix
