// Allocation for the reader's large arrays (file bytes, samples, output blocks).
//
// Two things differ from std::allocator: elements are default-initialised, so
// sizing a vector before a bulk read or a decoding loop does not first fill it
// with zeros, and large blocks come straight from mmap with transparent huge
// pages requested, which cuts the page faults of touching them for the first
// time. A few large blocks given back are kept and handed out again for the
// same size, with their old content. Failure is std::bad_alloc, as with
// operator new.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

// AddressSanitizer sees only what goes through malloc: in a sanitized build
// every block does, so bounds and leaks of the large arrays are checked too.
#if defined(__SANITIZE_ADDRESS__)
#define MARLOX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARLOX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef MARLOX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace marlox_detail {

#ifdef MARLOX_ADDRESS_SANITIZER
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

// Marks bytes of a block that hold nothing, such as a vector's spare room
// that will never be used, as out of bounds for AddressSanitizer; nothing in
// other builds. The block's next owner gets them back unmarked from malloc.
inline void mark_unused([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef MARLOX_ADDRESS_SANITIZER
    __asan_poison_memory_region(p, bytes);
#endif
}

// Blocks of at least this many bytes are mapped on their own.
inline constexpr std::size_t big_block_bytes = std::size_t{1} << 21;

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

}  // namespace marlox_detail
