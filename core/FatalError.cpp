/*
 * Prints the message to standard error and flushes it before aborting the process.
 */
#include "core/FatalError.h"

#include <cstdio>
#include <cstdlib>

namespace SwitcherCore {

void fatalError(std::string_view message) {
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace SwitcherCore
