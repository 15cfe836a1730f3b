// What the preview service costs: the main-loop time of one capture reply (the completion with
// a 512 × 288 image, stored under the budget, and the next capture sent), and the memory it
// holds at its peak while 200 windows are captured at that size.

#include "support/ThumbnailServiceFixture.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <numeric>
#include <string>

namespace {

using thumbnailtest::PreviewReply;
using thumbnailtest::Testing;
using thumbnailtest::ThumbnailFixture;

constexpr double kMiB = 1024.0 * 1024.0;

// Every window of 1...count, queued again whatever its age.
void requeue(ThumbnailFixture& f, std::uint32_t count) {
    std::vector<std::uint32_t> ids(count);
    std::iota(ids.begin(), ids.end(), 1u);
    Testing::enqueue(*f.service, ids, 0);
    Testing::pump(*f.service);
}

void BM_CaptureReply(benchmark::State& state) {
    // 128 windows, all confirmed by one inventory, 3 of them on cards: each reply stores its
    // image (the least recently used go once 64 MiB are full) and sends the next capture.
    constexpr std::uint32_t count = 128;
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(count));
    f.show({1, 2, 3});
    f.confirmAll();
    const auto image = thumbnailtest::bitmap(512, 288);
    PreviewReply reply;
    reply.width = 512;
    reply.height = 288;
    for (auto _ : state) {
        if (f.connection->pending.empty()) {
            state.PauseTiming();
            f.connection->sent.clear();
            f.connection->completions.clear();
            requeue(f, count);
            state.ResumeTiming();
        }
        f.connection->complete(f.connection->pending.begin()->first, reply, image);
    }
    state.counters["cachedMiB"] = static_cast<double>(Testing::cachedBytes(*f.service)) / kMiB;
}
BENCHMARK(BM_CaptureReply);

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"); 0 when it cannot be read.
double statusKilobytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stod(line.substr(key.size() + 1));
        }
    }
    return 0;
}

void BM_PeakMemoryWith200Windows(benchmark::State& state) {
    for (auto _ : state) {
        // The peak resident size counts from here.
        std::ofstream("/proc/self/clear_refs") << "5";
        const double baseline = statusKilobytes("VmRSS");
        std::int64_t peakCache = 0;
        {
            // Every reply brings a new image, as the reader's are; 3 windows on cards.
            ThumbnailFixture f;
            f.service->setPermitted(true);
            f.publish(ThumbnailFixture::windows(200));
            f.show({198, 199, 200});
            for (int round = 0; round < 3; ++round) {
                for (int step = 0; step < 2000; ++step) {
                    if (f.connection->inventory()) {
                        f.confirmAll();
                    } else if (!f.connection->capturing().empty()) {
                        f.connection->answerCapture(
                            *f.connection->captureOf(f.connection->capturing().front()));
                    } else if (!Testing::pending(*f.service).empty()) {
                        f.advance(0.25);
                    } else {
                        break;
                    }
                    peakCache = std::max(peakCache, Testing::cachedBytes(*f.service));
                }
                f.advance(3);
                requeue(f, 200);
            }
        }
        state.counters["peakCacheMiB"] = static_cast<double>(peakCache) / kMiB;
        state.counters["peakRSSGrowthMiB"] = (statusKilobytes("VmHWM") - baseline) / 1024;
    }
}
BENCHMARK(BM_PeakMemoryWith200Windows)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
