#pragma once

// Closures that hold their owner weakly: a service gives the platform or its own queues a handler
// that must not keep the service alive, and that does nothing once the service is gone.
//
//     queue.post(platform::weakly(weak_from_this(), [](Service& self) { self.drain(); }));
//     loop.makeSource(platform::weakly(weak_from_this(), &Service::flush));
//
// Called, the closure locks its owner and, while the owner lives (and its gate lets work in, see
// `weakly`), runs the body with the owner first and the closure's own arguments after it. The
// closure is a weak pointer and the body side by side, nothing more: it allocates nothing of its
// own, so a Job keeps it inline whenever the body is small.

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

namespace platform {

// The gate of an owner that takes work for as long as it lives.
struct WhileAlive {
    template <typename Owner> constexpr bool operator()(const Owner&) const noexcept {
        return true;
    }
};

template <typename Owner, typename Body, typename Gate = WhileAlive> class WeakClosure {
public:
    WeakClosure(std::weak_ptr<Owner> owner, Body body, Gate gate = {})
        : owner_(std::move(owner)), body_(std::move(body)), gate_(std::move(gate)) {}

    template <typename... Args>
    requires std::invocable<Body&, Owner&, Args...>
    void operator()(Args&&... args) {
        if (const std::shared_ptr<Owner> owner = owner_.lock(); owner && gate_(*owner)) {
            std::invoke(body_, *owner, std::forward<Args>(args)...);
        }
    }

    template <typename... Args>
    requires std::invocable<const Body&, Owner&, Args...>
    void operator()(Args&&... args) const {
        if (const std::shared_ptr<Owner> owner = owner_.lock(); owner && gate_(*owner)) {
            std::invoke(body_, *owner, std::forward<Args>(args)...);
        }
    }

private:
    std::weak_ptr<Owner> owner_;
    [[no_unique_address]] Body body_;
    [[no_unique_address]] Gate gate_;
};

// A closure over `owner` that runs `body(owner, arguments...)` while the owner lives and `gate`
// answers true for it; otherwise it does nothing. `body` is any callable that takes the owner
// first, a pointer to one of the owner's member functions among them. A gate is a stateless
// predicate over the owner, such as one that refuses work once the owner began to shut down.
template <typename Owner, typename Body, typename Gate = WhileAlive>
WeakClosure<Owner, Body, Gate> weakly(std::weak_ptr<Owner> owner, Body body, Gate gate = {}) {
    return WeakClosure<Owner, Body, Gate>(std::move(owner), std::move(body), std::move(gate));
}

} // namespace platform
