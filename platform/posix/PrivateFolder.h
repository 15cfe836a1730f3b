#pragma once

// Folders private to this user, and the descriptor-based file work done in them: a folder is
// opened once, checked through its descriptor, and every later step goes through that same
// descriptor, so the folder cannot be swapped for another (or a link) between the check and the
// use.

#include "platform/posix/Process.h"

#include <filesystem>
#include <string_view>

namespace platform::posix {

// Opens `path` itself as a folder, never a link to it; an empty descriptor when it cannot.
UniqueFd openFolder(const std::filesystem::path& path);

// Whether the open folder `folder` belongs to this user and nobody else may enter or list it
// (no permission bit for group or others).
bool isPrivateFolder(int folder);

// The simulation folder (simulationFolder, SymbolicHotKeyFile.h), opened and checked as above;
// an empty descriptor when there is none that only this user can reach.
UniqueFd openSimulationFolder();

// Creates `path` and its missing parents. Every folder made here gets mode 0700 set outright, so
// no umask can change it; folders that already exist are left as they are, whatever they are.
bool createFolders(const std::filesystem::path& path);

// Replaces the file `name` in the open folder `folder` with `contents` as one step: the
// contents go to a fresh temporary file (created exclusively, never through a link, mode 0600
// whatever the umask), are flushed to disk, and the temporary is renamed over `name`. Readers
// see the old file or the new one, never a part. On failure the temporary is gone and `name`
// is as it was.
bool replaceFile(int folder, const char* name, std::string_view contents);
// Whether `name` is one of the temporary names replaceFile uses: a UUID in text form followed
// by ".tmp" (a process killed between creating and renaming leaves one behind).
bool isTemporaryName(std::string_view name);

} // namespace platform::posix
