// Where the reader's large arrays come from (the allocator itself is in
// <marlox/detail/big_allocator.hpp>, part of the reader class's layout).
//
// Large blocks come straight from mmap, in the pages the system gives by
// default. Blocks given back are unmapped at once, but for a few small ones
// (32 MiB in all), kept and handed out again for the same size, with their
// old content. Fresh big blocks are best filled on several threads
// (fill_fresh_in_pieces), each thread taking its piece's pages first:
// clearing their pages is most of what filling them costs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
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
// threads a job gets (threads_for). Taking fresh pages costs the kernel their
// clearing (about 7 GB/s on one core in default pages, several times that in
// huge pages: the larger part of loading a big file); on several cores it
// runs side by side. Below this, a thread woken for a piece costs about what
// it saves, and a thread woken late makes one fill of a few in a row slow.
inline constexpr std::size_t fill_piece_bytes = std::size_t{16} << 20;

// How a fresh block gets its pages: plan_pages chooses and asks the system
// for it, once, before the block is filled; then each thread that fills a
// piece of it takes its piece's pages first (take_pages), which is most of
// what filling costs (the system clears every page it gives). Huge pages
// clear and free many times faster than the system's default pages, but in
// a virtual machine that hands free memory back to its host (free page
// reporting) the free huge pages after a pause of a second or two are the
// very ones handed back, each faulted in anew from the host (several
// milliseconds; a load after a load gets the pages the last one left, at
// once). So plan_pages takes one huge page and times it: huge pages when it
// came quickly, default pages when it took longer than `slow` (and then for
// the next block or two without trying); a part whose huge page is slow
// takes default pages for the rest. Blocks under fill_piece_bytes, often memory just
// given back and taken again, and sanitized builds are left to fault in as
// written.
enum class page_plan { none, default_pages, huge_pages };
// How long one huge page may take: clearing 2 MiB takes a fraction of a
// millisecond, one faulted in from the host 4 to 8 ms; a thread put aside
// by a busy machine for a moment is not taken for the second.
inline constexpr std::chrono::microseconds slow_huge_page{2000};
page_plan plan_pages(void* block, std::size_t bytes, std::chrono::nanoseconds slow = slow_huge_page) noexcept;
// The plan of default pages, taken all the same, for a block whose every
// fill must cost alike (no huge page tried, none slow).
page_plan plan_default_pages(void* block, std::size_t bytes) noexcept;
// Gives [part, part + bytes), a part of a block planned with plan_pages,
// its pages now; safe to run on different parts of one block at once.
void take_pages(void* part, std::size_t bytes, page_plan plan, std::chrono::nanoseconds slow = slow_huge_page) noexcept;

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

// fill_in_pieces for the fresh block of `count` items at `block`: its pages
// planned first (plan_pages, or plan_default_pages without try_huge), each
// piece's taken before fill(first, last) writes it.
template <class fill_type>
void fill_fresh_in_pieces(void* block, std::size_t count, std::size_t item_bytes, fill_type&& fill,
                          bool try_huge = true) {
    unsigned char* const base = static_cast<unsigned char*>(block);
    const page_plan plan = try_huge ? plan_pages(base, count * item_bytes) : plan_default_pages(base, count * item_bytes);
    fill_in_pieces(count, item_bytes, [&, base, plan, item_bytes](std::size_t first, std::size_t last) {
        take_pages(base + first * item_bytes, (last - first) * item_bytes, plan);
        fill(first, last);
    });
}

// The pages of the fresh block [block, block + bytes) taken as
// fill_fresh_in_pieces takes them, for a filler that writes it by other
// means afterwards (a reader's read_samples, which may fail).
inline void take_fresh_pages(void* block, std::size_t bytes, bool try_huge = true) {
    fill_fresh_in_pieces(block, bytes, 1, [](std::size_t, std::size_t) {}, try_huge);
}

}  // namespace marlox_detail
