#pragma once

// Folders private to this user, and the descriptor-based file work done in them: a folder is
// opened once, checked through its descriptor, and every later step goes through that same
// descriptor, so the folder cannot be swapped for another (or a link) between the check and the
// use.

#include "platform/posix/Process.h"

#include <filesystem>

namespace platform::posix {

// Opens `path` itself as a folder, never a link to it; an empty descriptor when it cannot.
UniqueFd openFolder(const std::filesystem::path& path);

// Whether the open folder `folder` belongs to this user and nobody else may enter or list it
// (no permission bit for group or others).
bool isPrivateFolder(int folder);

// Creates `path` and its missing parents. Every folder made here gets mode 0700 set outright, so
// no umask can change it; folders that already exist are left as they are, whatever they are.
bool createFolders(const std::filesystem::path& path);

} // namespace platform::posix
