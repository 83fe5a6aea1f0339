// Where the reader's large arrays come from (the allocator itself is in
// <marlox/detail/big_allocator.hpp>, part of the reader class's layout).
//
// Large blocks come straight from mmap with transparent huge pages requested,
// which cuts the page faults of touching them for the first time. Blocks
// given back are unmapped at once, but for a few small ones (32 MiB in all),
// kept and handed out again for the same size, with their old content.
// Fresh big blocks are best filled on several threads (fill_in_pieces):
// clearing their pages is most of what filling them costs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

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

// How many threads fill a fresh block of `bytes`: one per 8 MiB, up to four
// and no more than the processors this process may run on. Touching fresh
// pages costs the kernel their clearing (about 7 GB/s on one core, the
// larger part of loading a big file); on several cores it runs side by side.
unsigned fill_threads(std::size_t bytes) noexcept;

// Calls fill(first, last) for pieces that cover [0, count) once, each piece
// of items `item_bytes` long, on up to fill_threads(count * item_bytes)
// threads, the calling one among them; returns when every piece is done.
// Pieces hold whole huge pages of items where they can, so that no two
// threads fault the same page. fill must not throw and must be safe to run
// on different pieces at once. A thread that cannot be started leaves its
// piece to the calling thread.
template <class fill_type>
void fill_in_pieces(std::size_t count, std::size_t item_bytes, fill_type&& fill) {
    const unsigned threads = fill_threads(count * item_bytes);
    if (threads <= 1) {
        fill(std::size_t{0}, count);
        return;
    }
    const std::size_t page_items = std::max<std::size_t>(1, big_block_bytes / item_bytes);
    std::size_t per = (count + threads - 1) / threads;
    per = (per + page_items - 1) / page_items * page_items;
    std::thread helpers[4];
    unsigned started = 0;
    for (std::size_t first = per; first < count && started + 1 < threads; first += per) {
        const std::size_t last = std::min(count, first + per);
        bool ok = true;
        try {
            helpers[started] = std::thread([&fill, first, last] { fill(first, last); });
        } catch (...) {
            ok = false;
        }
        if (ok)
            ++started;
        else
            fill(first, last);
    }
    fill(std::size_t{0}, std::min(per, count));
    for (unsigned t = 0; t < started; ++t) helpers[t].join();
}

}  // namespace marlox_detail
