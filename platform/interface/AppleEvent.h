#pragma once

// Apple events as the application receives them.

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// An Apple event as the application receives it: its class, its ID, and its enumerated
// parameters by keyword.
struct AppleEvent {
    struct Parameter {
        std::uint32_t keyword = 0;
        std::uint32_t enumCode = 0;
        friend bool operator==(const Parameter&, const Parameter&) = default;
    };

    std::uint32_t eventClass = 0;
    std::uint32_t eventID = 0;
    std::vector<Parameter> parameters{};

    // The enumerated code of the parameter `keyword`; none when the event has no such
    // parameter.
    std::optional<std::uint32_t> enumParameter(std::uint32_t keyword) const;
    friend bool operator==(const AppleEvent&, const AppleEvent&) = default;
};

} // namespace platform
