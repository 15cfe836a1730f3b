#pragma once

// Memory pressure as the system reports it: a source that hears the pressure events of its mask
// (back to normal, warning, critical) and runs its handler on one executor with the set of
// events that arrived since the handler last ran.

#include "platform/Runtime.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The events of a memory-pressure source, one bit each; a mask and an event set combine them.
struct MemoryPressureEvent {
    static constexpr std::uint32_t normal = 0x1;
    static constexpr std::uint32_t warning = 0x2;
    static constexpr std::uint32_t critical = 0x4;
    static constexpr std::uint32_t all = normal | warning | critical;
};

// Called on the source's executor with the events of its mask that arrived since it last ran
// (never with none): events that arrive before the handler runs merge into one set.
using MemoryPressureHandler = std::function<void(std::uint32_t events)>;

// A live source. Destroying the handle cancels it: its handler runs no more once the destructor
// returns, unless it is running at that moment on another thread. Owner's thread only.
class MemoryPressureSource {
public:
    virtual ~MemoryPressureSource() = default;
};

class MemoryPressure {
public:
    virtual ~MemoryPressure() = default;

    // A source for the events of `mask` (MemoryPressureEvent bits) whose handler runs on `queue`.
    // Any thread; the executor must outlive the source.
    virtual std::unique_ptr<MemoryPressureSource> makeSource(Executor& queue, std::uint32_t mask,
                                                             MemoryPressureHandler handler) = 0;
};

} // namespace platform
