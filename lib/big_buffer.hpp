// Where the reader's large arrays come from (the allocator itself is in
// <marlox/detail/big_allocator.hpp>, part of the reader class's layout).
//
// Large blocks come straight from mmap, in the pages the system gives by
// default. Blocks given back are unmapped at once, but for a few small ones
// (32 MiB in all), kept and handed out again for the same size, with their
// old content. Fresh big blocks are best filled on several threads
// (fill_in_pieces): clearing their pages is most of what filling them costs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include <marlox/detail/big_allocator.hpp>

#include "worker_pool.hpp"  // threads_for, run_shared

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

// A fresh block of `bytes` is filled by one thread per this much, up to the
// threads a job gets (threads_for). Touching fresh pages costs the kernel
// their clearing (about 7 GB/s on one core, the larger part of loading a big
// file); on several cores it runs side by side.
inline constexpr std::size_t fill_piece_bytes = std::size_t{8} << 20;

// Calls fill(first, last) for pieces that cover [0, count) once, each piece
// of items `item_bytes` long, on the calling thread and the pool's
// (run_shared), up to one thread per fill_piece_bytes; returns when every
// piece is done. Pieces hold whole huge pages of items where they can, so
// that no two threads fault the same page where the system gives huge pages.
// fill must not throw and must be safe to run on different pieces at once.
template <class fill_type>
void fill_in_pieces(std::size_t count, std::size_t item_bytes, fill_type&& fill) {
    const unsigned threads = threads_for(count * item_bytes / fill_piece_bytes);
    if (threads <= 1) {
        fill(std::size_t{0}, count);
        return;
    }
    const std::size_t page_items = std::max<std::size_t>(1, big_block_bytes / item_bytes);
    std::size_t per = (count + threads - 1) / threads;
    per = (per + page_items - 1) / page_items * page_items;
    // Each thread takes the next piece not yet taken, so the calling thread
    // does them all when the pool has no thread free.
    std::atomic<std::size_t> next{0};
    auto work = [&](unsigned) {
        for (;;) {
            const std::size_t first = next.fetch_add(per);
            if (first >= count) return;
            fill(first, std::min(count, first + per));
        }
    };
    run_shared(threads, work);
}

}  // namespace marlox_detail
