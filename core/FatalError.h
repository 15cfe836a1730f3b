#pragma once

#include <string_view>

namespace SwitcherCore {

// A programming error: an impossible state or a broken precondition. Writes the message to
// standard error and aborts.
[[noreturn]] void fatalError(std::string_view message);

} // namespace SwitcherCore
