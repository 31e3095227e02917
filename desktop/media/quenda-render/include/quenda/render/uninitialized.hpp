#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quenda::render {

// An allocator whose containers leave new elements unset when given no value: frame and
// layer pixels are written in full by whoever makes them, and zeroing megabytes first would
// cost a pass over memory, on one thread, for every layer of every frame.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>& /*other*/) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace quenda::render
