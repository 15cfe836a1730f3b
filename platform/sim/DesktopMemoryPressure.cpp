/*
 * Keeps the desktop's list of memory-pressure sources and fans posted events out to them.
 * makeSource registers a record and wraps its id in a handle that removes the record when
 * destroyed. A post ORs the matching bits into each record's shared atomic and signals its
 * executor source, whose job hands the gathered bits to the handler.
 */
#include "platform/sim/DesktopMemoryPressure.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace platform::sim {

std::uint64_t Desktop::addMemoryPressureSource(Executor& queue, std::uint32_t mask,
                                               MemoryPressureHandler handler) {
    auto events = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Made outside the lock. The handler takes every event that arrived before it runs.
    Source source = queue.makeSource(
        [events, handler = std::make_shared<const MemoryPressureHandler>(std::move(handler))] {
            // Swapping to zero merges several posts made before one run into a single call. For
            // example, 0x1 then 0x4 give one call with 0x5. A run with nothing pending, or with an
            // empty handler, calls nothing.
            if (const std::uint32_t set = events->exchange(0, std::memory_order_acq_rel);
                set != 0 && *handler) {
                (*handler)(set);
            }
        });
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextMemoryPressureSource_++;
    memoryPressureSources_.push_back(
        MemoryPressureRecord{id, mask & MemoryPressureEvent::all, events, std::move(source)});
    return id;
}

void Desktop::removeMemoryPressureSource(std::uint64_t source) {
    std::vector<MemoryPressureRecord> removed; // its source is cancelled after the lock is released
    std::lock_guard lock(mutex_);
    auto it = std::find_if(memoryPressureSources_.begin(), memoryPressureSources_.end(),
                           [&](const MemoryPressureRecord& r) { return r.id == source; });
    if (it != memoryPressureSources_.end()) {
        removed.push_back(std::move(*it));
        memoryPressureSources_.erase(it);
    }
}

void Desktop::postMemoryPressure(std::uint32_t events) {
    std::lock_guard lock(mutex_);
    char detail[32];
    std::snprintf(detail, sizeof detail, "events 0x%x", static_cast<unsigned>(events));
    // Every post is logged, even one that no source hears.
    record(EventKind::memoryPressurePosted, 0, 0, detail);
    for (const MemoryPressureRecord& source : memoryPressureSources_) {
        // Example: a post of 0x3 reaches a source with mask 0x2 as 0x2, and a source with mask 0x4
        // is not signalled.
        if (const std::uint32_t heard = events & source.mask; heard != 0) {
            source.events->fetch_or(heard, std::memory_order_acq_rel);
            source.source.signal();
        }
    }
}

std::size_t Desktop::memoryPressureSourceCount() const {
    std::lock_guard lock(mutex_);
    return memoryPressureSources_.size();
}

namespace {

class SimMemoryPressureSource final : public MemoryPressureSource {
public:
    SimMemoryPressureSource(std::shared_ptr<Desktop> desktop, std::uint64_t id)
        : desktop_(std::move(desktop)), id_(id) {}
    // Destroying the handle is how the record leaves the desktop, and the shared pointer keeps the
    // desktop alive until then.
    ~SimMemoryPressureSource() override { desktop_->removeMemoryPressureSource(id_); }

private:
    std::shared_ptr<Desktop> desktop_;
    std::uint64_t id_;
};

} // namespace

std::unique_ptr<MemoryPressureSource>
SimMemoryPressure::makeSource(Executor& queue, std::uint32_t mask, MemoryPressureHandler handler) {
    return std::make_unique<SimMemoryPressureSource>(
        desktop_, desktop_->addMemoryPressureSource(queue, mask, std::move(handler)));
}

} // namespace platform::sim
