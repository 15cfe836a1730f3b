#pragma once

// The user's own folders, as XDG places them: each is the absolute path its variable holds, else
// a folder in the home folder ($HOME, or the user database's entry when that is unset). And the
// folder name under which this application keeps its own files there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// $XDG_CACHE_HOME, else ~/.cache; empty when neither can be found.
std::filesystem::path cachesFolder();

// The Application Support folder: $XDG_DATA_HOME, else ~/.local/share; empty when neither can
// be found.
std::filesystem::path applicationSupportFolder();

// The folder of the user defaults: $XDG_CONFIG_HOME, else ~/.config; empty when neither can be
// found.
std::filesystem::path configFolder();

// The folder name of a build without a bundle identifier.
inline constexpr std::string_view fallbackNamespace = "local.Brackenor.buildcheck";
// The bundle identifier, or the fallback when there is none (or it is empty).
std::string applicationNamespace(const std::optional<std::string>& bundleIdentifier);
// Whether `name` is one plain folder name (not empty, ".", ".." or holding a slash or NUL), so
// that it cannot lead outside the folder it is put in.
bool isFolderName(std::string_view name);

} // namespace platform::posix
