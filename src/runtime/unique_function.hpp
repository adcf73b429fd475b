/*
 * Holds any callable of a matching signature in a fixed buffer and reaches it through a per-type
 * table of functions to invoke, move and destroy it. A callable that does not fit is put behind a
 * HeapBox, which goes through the same table. The table pointer doubles as the state: null means
 * empty, and otherwise the buffer holds a live object of the table's type.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quarn::runtime {

template <class Signature>
class UniqueFunction;

// A move-only type-erased callable, so that jobs and completion handlers that own move-only state (coroutine
// handlers, unique pointers) can be queued. Small callables are stored inline, without allocating.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
  public:
    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}

    // Excluding UniqueFunction itself keeps this template from wrapping one wrapper in another
    // where the move constructor is meant.
    template <
        class F, class D = std::decay_t<F>,
        class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
    UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor): used like std::function
        if constexpr (fitsInline<D>()) {
            ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
            ops_ = &inlineOps<D>;
        } else {
            ::new (static_cast<void*>(&storage_)) HeapBox<D>{std::make_unique<D>(std::forward<F>(f))};
            ops_ = &inlineOps<HeapBox<D>>;
        }
    }

    UniqueFunction(UniqueFunction&& other) noexcept { moveFrom(other); }

    UniqueFunction& operator=(UniqueFunction&& other) noexcept {
        // Without this test, a self-move would destroy the callable before moving it.
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }

    UniqueFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    ~UniqueFunction() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Requires a non-empty function, as there is no null check before the table is used.
    R operator()(Args... args) { return ops_->invoke(&storage_, std::forward<Args>(args)...); }

  private:
    static constexpr std::size_t kInlineSize = 6 * sizeof(void*);

    struct Ops {
        R (*invoke)(void*, Args&&...);
        void (*moveTo)(void* from, void* to) noexcept;
        void (*destroy)(void*) noexcept;
    };

    template <class D>
    static constexpr bool fitsInline() {
        // With 8-byte pointers the buffer has 48 bytes, so a 56-byte callable goes to the heap. A
        // move that may throw also sends it there, because moving the wrapper is noexcept.
        return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<D>;
    }

    template <class D>
    static constexpr Ops inlineOps{
        [](void* s, Args&&... args) -> R {
            return (*std::launder(static_cast<D*>(s)))(std::forward<Args>(args)...);
        },
        [](void* from, void* to) noexcept {
            D* source = std::launder(static_cast<D*>(from));
            ::new (to) D(std::move(*source));
            // Moving also ends the source object, so moveFrom only has to clear the other table
            // pointer.
            source->~D();
        },
        [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
    };

    // A callable too large to store inline lives on the heap behind this small owner.
    template <class D>
    struct HeapBox {
        std::unique_ptr<D> callable;
        R operator()(Args... args) { return (*callable)(std::forward<Args>(args)...); }
    };

    // Expects this object to be empty; a callable still held here would be overwritten without
    // being destroyed.
    void moveFrom(UniqueFunction& other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->moveTo(&other.storage_, &storage_);
            ops_ = other.ops_;
            other.ops_ = nullptr;
        }
    }

    void reset() noexcept {
        if (ops_ != nullptr) {
            // Emptied before the destructor runs, so code reached from it sees an empty function
            // and cannot destroy the callable twice.
            const Ops* ops = std::exchange(ops_, nullptr);
            ops->destroy(&storage_);
        }
    }

    alignas(std::max_align_t) std::byte storage_[kInlineSize];
    const Ops* ops_ = nullptr;
};

}  // namespace quarn::runtime
