#pragma once

// What the benchmark programs share: the heap allocations the program makes, counted by its
// global allocation functions, and the median and 99th percentile of a set of timings. A
// benchmark program is one source file; it includes this header once, since the header
// replaces the global allocation functions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace benchsupport {

// Heap allocations of the whole program, and of the calling thread.
inline std::atomic<std::uint64_t> allocations{0};
inline thread_local std::uint64_t threadAllocations = 0;

// Sets the counters "median_ns" and "p99_ns" from timings in nanoseconds (sorting them).
inline void reportPercentiles(benchmark::State& state, std::vector<double>& nanoseconds) {
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const auto at = [&](double fraction) {
        return nanoseconds.empty() ? 0.0
                                   : nanoseconds[static_cast<std::size_t>(
                                         fraction * static_cast<double>(nanoseconds.size() - 1))];
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
}

} // namespace benchsupport

// Out of line, so that the compiler never pairs these with the C allocator they use.
[[gnu::noinline]] void* operator new(std::size_t size) {
    benchsupport::allocations.fetch_add(1, std::memory_order_relaxed);
    ++benchsupport::threadAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
