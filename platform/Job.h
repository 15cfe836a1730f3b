#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// A unit of work: any callable that takes no argument. A Job is moved, never copied, so it may
// own move-only state (a unique_ptr, a file descriptor, a promise). Callables of up to six
// pointers that move without throwing are kept inline, so posting a lambda that captures a few
// values or a shared_ptr allocates nothing for the Job itself.
//
// A Job may be called any number of times (timer and source handlers are Jobs too). Calling an
// empty Job does nothing.
class Job {
public:
    Job() noexcept = default;
    Job(std::nullptr_t) noexcept {}

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Job> && std::is_invocable_v<D&>>>
    Job(F&& callable) {
        if constexpr (std::is_pointer_v<D> || isStdFunction<D>::value) {
            // A null function pointer or an empty std::function makes an empty Job.
            if (!callable) {
                return;
            }
        }
        if constexpr (fitsInline<D>()) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(callable));
            ops_ = &inlineOps<D>;
        } else {
            ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(callable)));
            ops_ = &heapOps<D>;
        }
    }

    Job(Job&& other) noexcept : ops_(other.ops_) {
        if (ops_ != nullptr) {
            ops_->relocate(storage_, other.storage_);
            other.ops_ = nullptr;
        }
    }

    Job& operator=(Job&& other) noexcept {
        if (this != &other) {
            reset();
            if (other.ops_ != nullptr) {
                other.ops_->relocate(storage_, other.storage_);
                ops_ = other.ops_;
                other.ops_ = nullptr;
            }
        }
        return *this;
    }

    Job& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    ~Job() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    void operator()() {
        if (ops_ != nullptr) {
            ops_->call(storage_);
        }
    }

    // Destroys the callable (and what it captured) now.
    void reset() noexcept {
        if (ops_ != nullptr) {
            const Ops* ops = ops_;
            ops_ = nullptr;
            ops->destroy(storage_);
        }
    }

private:
    static constexpr std::size_t kInlineSize = 6 * sizeof(void*);

    struct Ops {
        void (*call)(void* storage);
        // Moves the callable from `from` into the raw storage `to` and ends its life in `from`.
        void (*relocate)(void* to, void* from) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <typename T> struct isStdFunction : std::false_type {};
    template <typename R, typename... A>
    struct isStdFunction<std::function<R(A...)>> : std::true_type {};

    template <typename D> static constexpr bool fitsInline() {
        return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<D>;
    }

    template <typename D> static D& inlineObject(void* storage) {
        return *std::launder(static_cast<D*>(storage));
    }

    template <typename D>
    static constexpr Ops inlineOps = {
        [](void* storage) { inlineObject<D>(storage)(); },
        [](void* to, void* from) noexcept {
            D& source = inlineObject<D>(from);
            ::new (to) D(std::move(source));
            source.~D();
        },
        [](void* storage) noexcept { inlineObject<D>(storage).~D(); },
    };

    template <typename D>
    static constexpr Ops heapOps = {
        [](void* storage) { (*inlineObject<D*>(storage))(); },
        [](void* to, void* from) noexcept { ::new (to) D*(inlineObject<D*>(from)); },
        [](void* storage) noexcept { delete inlineObject<D*>(storage); },
    };

    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    const Ops* ops_ = nullptr;
};

} // namespace platform
