#include "platform/posix/PrivateFolder.h"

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
    return ::fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool createFolders(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        if (component == prefix.root_path() || component.empty()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        const UniqueFd made = openFolder(prefix);
        struct stat status {};
        if (!made || ::fstat(made.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            ::fchmod(made.get(), 0700) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace platform::posix
