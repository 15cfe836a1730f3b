#pragma once

// What the preview service needs of the connection to its worker process: sending requests,
// retiring and killing the worker, the state it reads, and word of the worker's start, exit and
// retirement. The preview connection implements it; tests of the service use a scripted fake.
//
// Everything here belongs to the main thread: every call, every callback and every completion.

#include "SwitcherApp/PreviewWire.h"
#include "platform/Completion.h"
#include "platform/Image.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace SwitcherApp {

class PreviewConnecting {
public:
    // Why a worker stopped taking requests (raw values fixed).
    enum class Retirement : std::uint8_t {
        unexpected = 0, // the worker ended without being retired
        lifecycle = 1,  // the preview service cleared its state
        deadline = 2,   // a capture or content request timed out
        transport = 3,  // the reply stream ended or failed, a write failed, or bad progress
    };

    // The final answer to a request: the reply, and its pixels as an image when it carries
    // valid ones (made on the reader's thread; the service keeps this very image).
    struct Result {
        PreviewReply reply;
        std::shared_ptr<const platform::Image> image;
    };

    using Progress = std::function<void(std::int64_t phase)>;
    // Must run: a connection that is shut down drops the completions it holds, watched on its
    // shutdown; one it loses at any other time is a fault.
    using Completion = platform::Completion<Result>;

    virtual ~PreviewConnecting() = default;

    // Sends `command` under the next serial (the connection numbers it; "serial" is ignored),
    // launching a worker when none runs. False when nothing was sent: an inventory of more than
    // 128 ids, a worker retiring or with a retirement deferred, an inventory or two captures
    // already pending, or a worker that cannot be launched; then `progress` never runs and
    // `completion` is not taken: the caller still holds it, unrun. Once sent, `progress` runs
    // with each accepted phase and `completion` runs exactly once, later, with the final reply
    // or with a made-up one: -20005 when the worker was retired, -20001 when it ended.
    virtual bool request(PreviewCommand command, Progress progress, Completion&& completion) = 0;
    // Stops giving the current worker requests. True when it was moved into draining at once
    // (its pending requests have then completed with -20005); false when there is no current
    // worker, it is already retiring, or the retirement had to wait for another draining worker.
    virtual bool retire(Retirement reason) = 0;
    // Kills the draining worker and the current one (unless that is already retiring).
    virtual void terminate(Retirement reason) = 0;

    // The current worker is being ended and takes no requests.
    virtual bool retiring() const = 0;
    // The retirement reason of the last current worker that exited (`unexpected` when it was
    // not being retired), and its process id; read inside `onExit`.
    virtual Retirement lastExitReason() const = 0;
    virtual std::int32_t lastExitedPID() const = 0;
    // The requests still pending: the current worker's and a draining worker's together.
    virtual std::size_t pendingCount() const = 0;
    // The worker processes not yet ended and collected: the current one and a draining one.
    virtual std::size_t workerCount() const = 0;

    // Set by the preview service.
    std::function<void(std::int32_t pid)> onStart;                       // a worker launched
    std::function<void(std::int32_t status)> onExit;                     // the current one ended
    std::function<void(std::int32_t pid, Retirement reason)> onDetached; // moved into draining
    std::function<void(std::int32_t pid)> onDrained;                     // a draining one ended
};

} // namespace SwitcherApp
