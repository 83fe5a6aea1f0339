// Where the reader's large arrays come from (the allocator itself is in
// <marlox/detail/big_allocator.hpp>, part of the reader class's layout).
//
// Large blocks come straight from mmap with transparent huge pages requested,
// which cuts the page faults of touching them for the first time. Blocks
// given back are unmapped at once, but for a few small ones (32 MiB in all),
// kept and handed out again for the same size, with their old content.
#pragma once

#include <cstddef>

#include <marlox/detail/big_allocator.hpp>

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

}  // namespace marlox_detail
