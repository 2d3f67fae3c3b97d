#pragma once
// A move-only type-erased callable: work items and replies may own what they capture (unique_ptr,
// a reply that must run at most once), which std::function cannot hold. The callable lives on the heap
// and stays where it is when the function is moved; small ones are recycled (PVSmallBlocks.h), since
// they are made on one thread and freed on another for every work item.
#include "Platform/Dispatch/PVSmallBlocks.h"

#include <memory>
#include <type_traits>
#include <utility>

template <class Signature> class PVFunction;

template <class R, class... Args> class PVFunction<R(Args...)> {
public:
    PVFunction() = default;
    PVFunction(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PVFunction> &&
                                                std::is_invocable_r_v<R, F&, Args...>>>
    PVFunction(F&& f) : fImpl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    // Makes the callable F from args right in its block, for callables that are dear to move.
    template <class F, class... A>
    explicit PVFunction(std::in_place_type_t<F>, A&&... args)
        : fImpl(std::make_unique<Impl<F>>(std::in_place, std::forward<A>(args)...)) {}

    PVFunction(PVFunction&&) noexcept = default;
    PVFunction& operator=(PVFunction&&) noexcept = default;
    PVFunction(const PVFunction&) = delete;
    PVFunction& operator=(const PVFunction&) = delete;

    explicit operator bool() const { return fImpl != nullptr; }
    R operator()(Args... args) const { return fImpl->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F> struct Impl final : Base, pvsmallblocks::Recycled<Impl<F>> {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        explicit Impl(const F& f) : fn(f) {}
        template <class... A> explicit Impl(std::in_place_t, A&&... args) : fn{std::forward<A>(args)...} {}
        R call(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };
    std::unique_ptr<Base> fImpl;
};

using PVBlock = PVFunction<void()>;
