// The simulated system's hot-key layer: the window server's two private functions for symbolic
// hot keys, built as the library libsymbolichotkeys.so that keystay loads by name. It keeps the
// state of symbolic hot keys 1 and 2 in the desktop's state file, so the simulated desktop sees
// Command-Tab switched off exactly while keystay holds it off.

#include "platform/posix/SymbolicHotKeyFile.h"

#include <cstdint>

using platform::posix::SymbolicHotKeyPath;
using platform::posix::SymbolicHotKeys;

extern "C" {

// Whether the hot key is enabled. The function has no error channel: an unknown hot key reads as
// disabled, and an unreadable state file reads as the desktop's default, enabled, so that a
// failure never records Command-Tab as switched off.
__attribute__((visibility("default"))) bool CGSIsSymbolicHotKeyEnabled(std::int32_t hotKey) {
    if (!SymbolicHotKeys::isKnown(hotKey)) {
        return false;
    }
    SymbolicHotKeyPath path;
    if (!platform::posix::symbolicHotKeyPath(path)) {
        return true;
    }
    const auto keys = platform::posix::readSymbolicHotKeys(path.data());
    return keys ? keys->enabled(hotKey) : true;
}

// Enables or disables the hot key: 0 on success, else a window-server error code.
__attribute__((visibility("default"))) std::int32_t CGSSetSymbolicHotKeyEnabled(std::int32_t hotKey,
                                                                                bool enabled) {
    if (!SymbolicHotKeys::isKnown(hotKey)) {
        return platform::posix::symbolicHotKeyIllegalArgument;
    }
    SymbolicHotKeyPath path;
    if (!platform::posix::symbolicHotKeyPath(path)) {
        return platform::posix::symbolicHotKeyFailure;
    }
    return platform::posix::writeSymbolicHotKey(path.data(), hotKey, enabled);
}

} // extern "C"
