// A std::vector whose resize leaves new elements of trivial types uninitialised.
// Used for large output buffers that a kernel overwrites completely: the usual
// zero fill would be one more pass over memory.
#pragma once
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kalvane::util {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Value-less construction default-initialises (no zero fill for arithmetic types).
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}

template <typename T>
using RawVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace kalvane::util
