#pragma once

// One-shot completions: the answer a service owes a caller, handed over as a move-only object
// that runs at most once.
//
// A completion is made in one of two ways, and the maker decides which:
// - With a fallback (`Completion::orElse`): destroyed without having run, it answers the
//   fallback, so the caller always hears back, even when the work that held it was dropped.
// - Without one (from any callable): its owner has promised it always runs. Destroyed without
//   having run, a debug check stops the process, since some path forgot it; once the shutdown it
//   watches has begun (`watch`), dropping it is no fault and it goes silently.
//
// A maker whose completion was declined (a request refused before it was taken on) still holds
// it and answers its own caller as it must; `dismiss` then lets the completion go unrun.
//
// The fallback runs on whatever thread destroys the completion. Moving one never runs it; a
// completion that ran, was moved from or was dismissed is empty, and calling an empty one does
// nothing.

#include "platform/Log.h"

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform {

// Set once, when its owner begins to shut down; read from any thread.
class ShutdownFlag {
public:
    void begin() noexcept { begun_.store(true, std::memory_order_release); }
    bool hasBegun() const noexcept { return begun_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> begun_{false};
};

template <typename... Args> class Completion {
public:
    Completion() noexcept = default;

    // A completion that must run.
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Completion> &&
                                          std::is_invocable_v<D&, Args...>>>
    Completion(F&& body) : body_(std::make_unique<Holder<D>>(std::forward<F>(body))) {}

    // A completion that answers `fallback` when it is destroyed without having run.
    template <typename F> static Completion orElse(F&& body, std::decay_t<Args>... fallback) {
        Completion completion(std::forward<F>(body));
        completion.fallback_.emplace(std::move(fallback)...);
        return completion;
    }

    Completion(Completion&& other) noexcept = default;
    Completion& operator=(Completion&& other) noexcept {
        if (this != &other) {
            settle();
            body_ = std::move(other.body_);
            fallback_ = std::move(other.fallback_);
            shutdown_ = std::move(other.shutdown_);
        }
        return *this;
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() { settle(); }

    // Runs the body once with `args`; afterwards the completion is empty.
    void operator()(Args... args) {
        if (auto body = std::move(body_)) {
            fallback_.reset();
            body->call(std::forward<Args>(args)...);
        }
    }

    // False once it ran or was moved from.
    explicit operator bool() const noexcept { return static_cast<bool>(body_); }

    // Once `shutdown` has begun, dropping this completion unrun is no fault (a completion with a
    // fallback still answers it).
    void watch(std::shared_ptr<const ShutdownFlag> shutdown) { shutdown_ = std::move(shutdown); }

    // Empties the completion without running it or answering its fallback: for its maker, when
    // the one it was offered to declined it and left it with its maker, so that nothing is owed.
    void dismiss() noexcept {
        body_.reset();
        fallback_.reset();
        shutdown_.reset();
    }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void call(Args... args) = 0;
    };
    template <typename D> struct Holder final : Callable {
        template <typename F> explicit Holder(F&& body) : body(std::forward<F>(body)) {}
        void call(Args... args) override { body(std::forward<Args>(args)...); }
        D body;
    };

    // Answers the fallback, or checks that nothing owed is lost.
    void settle() noexcept {
        std::unique_ptr<Callable> body = std::move(body_);
        if (!body) {
            return;
        }
        if (fallback_) {
            std::apply([&](auto&... values) { body->call(std::move(values)...); }, *fallback_);
            return;
        }
#ifndef NDEBUG
        if (!shutdown_ || !shutdown_->hasBegun()) {
            fatal("A completion that must run was destroyed without running");
        }
#endif
    }

    std::unique_ptr<Callable> body_;
    std::optional<std::tuple<std::decay_t<Args>...>> fallback_;
    std::shared_ptr<const ShutdownFlag> shutdown_;
};

} // namespace platform
