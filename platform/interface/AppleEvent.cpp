/*
 * Answers the first parameter with a matching keyword by a linear scan, or none.
 */
#include "platform/interface/AppleEvent.h"

namespace platform {

std::optional<std::uint32_t> AppleEvent::enumParameter(std::uint32_t keyword) const {
    for (const Parameter& parameter : parameters) {
        if (parameter.keyword == keyword) {
            return parameter.enumCode;
        }
    }
    return std::nullopt;
}

} // namespace platform
