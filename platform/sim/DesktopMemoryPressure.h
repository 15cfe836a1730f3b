#pragma once

// The simulated memory-pressure sources, answered from the Desktop model (Desktop.h, "Memory
// pressure"): the desktop posts the pressure events that tests and scripts report.

#include "platform/MemoryPressure.h"
#include "platform/sim/Desktop.h"

#include <memory>

namespace platform::sim {

class SimMemoryPressure final : public MemoryPressure {
public:
    explicit SimMemoryPressure(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    std::unique_ptr<MemoryPressureSource> makeSource(Executor& queue, std::uint32_t mask,
                                                     MemoryPressureHandler handler) override;

private:
    std::shared_ptr<Desktop> desktop_;
};

} // namespace platform::sim
