#pragma once

// The user's own folders, as XDG places them: each is the absolute path its variable holds, else
// a folder in the home folder ($HOME, or the user database's entry when that is unset).

#include <filesystem>

namespace platform::posix {

// $XDG_CACHE_HOME, else ~/.cache; empty when neither can be found.
std::filesystem::path cachesFolder();

// The Application Support folder: $XDG_DATA_HOME, else ~/.local/share; empty when neither can
// be found.
std::filesystem::path applicationSupportFolder();

} // namespace platform::posix
