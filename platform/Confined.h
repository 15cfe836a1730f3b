#pragma once

// State that belongs to one serial executor, said by its type.
//
// A `Confined<State>` holds an executor and the state that only work on that executor may touch.
// Reading or changing the state (`*`, `->`) checks that the caller runs on the executor now and
// stops the process otherwise, so a field reached from the wrong thread is a fault found at
// once, not a race found later. Others reach the state by posting: `post` runs a body with the
// state on the executor, after the work posted before it, but only while the `Confined` lives
// and its shutdown has not begun; otherwise the body is dropped unrun.
//
// The state lives in a cell that posted work holds weakly: a body that runs while its owner is
// being destroyed keeps the cell until it returns, so the state is never destroyed under it. An
// owner that shuts down calls `beginShutdown` first (work already queued then does nothing),
// then stops the executor, and may then take the state on its own thread (`stopped`) before it
// lets the `Confined` go.

#include "platform/Completion.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

template <typename State> class Confined {
public:
    // Makes the state from `args` on the calling thread: it is not touched until the executor
    // runs work with it, so building it here is safe. `owner` names the state in the message of
    // a wrong-thread stop; it must outlive the object (a literal).
    template <typename... Args>
    explicit Confined(Executor& executor, std::string_view owner, Args&&... args)
        : cell_(std::make_shared<Cell>(executor, owner, std::forward<Args>(args)...)) {}

    Confined(const Confined&) = delete;
    Confined& operator=(const Confined&) = delete;

    // The state, for work running on the executor now; any other caller stops the process.
    State& operator*() const {
        cell_->check();
        return cell_->state;
    }
    State* operator->() const { return &**this; }

    // The state for its owner after its shutdown, once the executor has stopped and no work can
    // touch the state any more: to release on the owner's thread what the state holds. Stops the
    // process when shutdown has not begun; that the executor has stopped is the caller's word.
    State& stopped() const {
        if (!cell_->shutdown.hasBegun()) {
            fatal(std::string(cell_->owner) + " was taken before its shutdown began");
        }
        return cell_->state;
    }
    // The state unchecked, for tests that read it between runs of a ManualScheduler, when none
    // of the executor's work can run. Nothing else uses it.
    State& forTesting() const { return cell_->state; }

    // Runs `body(state)` on the executor after the work posted before it, unless the `Confined`
    // is gone or its shutdown has begun by then. Any thread.
    template <typename Body> void post(Body body) const { executor().post(bind(std::move(body))); }
    // The same, once `seconds` have passed on the scheduler's clock.
    template <typename Body> void postAfter(double seconds, Body body) const {
        executor().postAfter(seconds, bind(std::move(body)));
    }
    // A job for the executor (a timer's or a source's handler) that runs `body(state)` on the
    // same terms as `post`; it may run any number of times.
    template <typename Body> Job bind(Body body) const {
        return weakly(
            std::weak_ptr<Cell>(cell_),
            [body = std::move(body)](Cell& cell) mutable {
                cell.check();
                body(cell.state);
            },
            [](const Cell& cell) { return !cell.shutdown.hasBegun(); });
    }

    // From now on posted work with the state does nothing. Any thread; once.
    void beginShutdown() noexcept { cell_->shutdown.begin(); }
    bool shuttingDown() const noexcept { return cell_->shutdown.hasBegun(); }
    bool isCurrent() const { return executor().isCurrent(); }
    Executor& executor() const { return cell_->executor; }

private:
    struct Cell {
        template <typename... Args>
        Cell(Executor& executor, std::string_view owner, Args&&... args)
            : executor(executor), owner(owner), state(std::forward<Args>(args)...) {}

        void check() const { executor.assertCurrent(owner); }

        Executor& executor;
        std::string_view owner;
        ShutdownFlag shutdown;
        State state;
    };

    std::shared_ptr<Cell> cell_;
};

} // namespace platform
