// The allocator of the reader's large arrays (file bytes, samples, output
// blocks), part of the reader class's layout. Two things differ from
// std::allocator: elements are default-initialised, so sizing a vector before
// a bulk read or a decoding loop does not first fill it with zeros, and large
// blocks come from the library's own block source (mapped on their own, a
// few small ones kept for reuse). Failure is std::bad_alloc, as with
// operator new. Nothing here is meant for direct use.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace marlox_detail {

void* big_alloc(std::size_t bytes);
void big_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct big_allocator {
    using value_type = T;

    big_allocator() noexcept = default;
    template <class U>
    big_allocator(const big_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(big_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }

    // Default-initialise: no zero fill when a vector grows by resize().
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const big_allocator&, const big_allocator&) noexcept { return true; }
};

// The file's bytes, and the text blocks of the tables.
using byte_buffer = std::vector<unsigned char, big_allocator<unsigned char>>;

}  // namespace marlox_detail
