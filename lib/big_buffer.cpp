#include "big_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <mutex>

// Older C libraries lack the name; kernels before 5.14 refuse the advice.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace marlox_detail {

namespace {

// Mapped blocks are whole huge pages long.
constexpr std::size_t huge_page = std::size_t{1} << 21;

std::size_t mapped_size(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

// Large blocks given back go back to the kernel at once (munmap), except a
// few small ones, kept for the next request of the same mapped size: a
// process that loads small file after small file then fills the pages of
// the previous reader again instead of having the kernel clear fresh ones,
// which costs about as much as decoding into them. What is kept stays
// resident, and a long-running process (a notebook, a service, a worker
// whose memory monitor counts resident pages) would report it as its own
// long after the last reader is gone: so at most kept_max blocks and
// kept_bytes_max in all. MADV_FREE instead of munmap would not do: the
// pages stay counted as resident until the kernel runs short of memory.
// The price is paid by a tight loop of big loads: every one has the kernel
// clear its blocks afresh (80 MB: about 11 ms on one core), which is why
// big blocks are filled on several threads (fill_in_pieces).
constexpr std::size_t kept_max = 4;
constexpr std::size_t kept_bytes_max = std::size_t{32} << 20;

struct kept_blocks {
    std::mutex lock;  // readers are built from many threads at once
    void* block[kept_max] = {};
    std::size_t size[kept_max] = {};
    std::size_t count = 0;
    std::size_t total = 0;
};

kept_blocks& kept() {
    static kept_blocks k;
    return k;
}

// After a huge page was slow to come, the next `skipped` blocks take default
// pages without trying; each slow try in a row doubles that, up to
// most_skipped, and a quick one ends it: a load after a pause pays for one
// slow huge page, a row of loads that keeps finding them slow tries ever
// more seldom, and a row that finds them quick again keeps them.
std::atomic<unsigned> skipped{0};
std::atomic<unsigned> skip_next{1};
constexpr unsigned most_skipped = 2;

void note_slow_huge_page() noexcept {
    const unsigned n = skip_next.load(std::memory_order_relaxed);
    skipped.store(n, std::memory_order_relaxed);
    skip_next.store(std::min(2 * n, most_skipped), std::memory_order_relaxed);
}

std::chrono::nanoseconds steady_now() noexcept { return std::chrono::steady_clock::now().time_since_epoch(); }

}  // namespace

void* big_alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes < big_block_bytes || address_sanitizer) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const std::size_t size = mapped_size(bytes);
    if (size < bytes) throw std::bad_alloc();
    {
        kept_blocks& k = kept();
        const std::lock_guard<std::mutex> hold(k.lock);
        for (std::size_t i = 0; i < k.count; ++i) {
            if (k.size[i] != size) continue;
            void* p = k.block[i];
            k.total -= size;
            --k.count;
            k.block[i] = k.block[k.count];
            k.size[i] = k.size[k.count];
            return p;
        }
    }
    // No MADV_HUGEPAGE here: a huge page asked for that way must be found
    // whole at its first touch, by compacting memory if need be, and in a
    // virtual machine that hands free memory back to its host (free page
    // reporting) the free huge pages after a pause are the very ones handed
    // back, each faulted in anew from the host: 10 M samples took 100 to
    // 300 ms instead of 6 ms in one load of three, at random. Pages as the
    // system gives them by default cost the same every time; a filler that
    // takes its pages with take_pages gets huge pages only while they come
    // quickly.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

namespace {

// The whole huge pages of [begin, end).
std::uintptr_t huge_above(std::uintptr_t at) noexcept { return (at + huge_page - 1) & ~(huge_page - 1); }
std::uintptr_t huge_below(std::uintptr_t at) noexcept { return at & ~(huge_page - 1); }

bool advise(std::uintptr_t from, std::uintptr_t to, int advice) noexcept {
    return from >= to || ::madvise(reinterpret_cast<void*>(from), to - from, advice) == 0;
}

}  // namespace

page_plan plan_pages(void* block, std::size_t bytes, std::chrono::nanoseconds slow) noexcept {
    if (bytes < fill_piece_bytes || address_sanitizer) return page_plan::none;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = huge_above(begin), last = huge_below(begin + bytes);
    unsigned skip = skipped.load(std::memory_order_relaxed);
    const bool try_huge = skip == 0 || !skipped.compare_exchange_strong(skip, skip - 1, std::memory_order_relaxed);
    if (first < last && try_huge && advise(first, last, MADV_HUGEPAGE)) {
        // One huge page taken here tells how they come now.
        const auto start = steady_now();
        if (advise(first, first + huge_page, MADV_POPULATE_WRITE)) {
            const auto took = steady_now() - start;
            if (took <= slow) {
                skip_next.store(1, std::memory_order_relaxed);
                return page_plan::huge_pages;
            }
            note_slow_huge_page();
        }
    }
    return plan_default_pages(block, bytes);
}

page_plan plan_default_pages(void* block, std::size_t bytes) noexcept {
    if (bytes < fill_piece_bytes || address_sanitizer) return page_plan::none;
    // Said outright: the block may have been asked for huge pages before (a
    // block kept for reuse, numpy's array).
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    advise(huge_above(begin), huge_below(begin + bytes), MADV_NOHUGEPAGE);
    return page_plan::default_pages;
}

void take_pages(void* part, std::size_t bytes, page_plan plan, std::chrono::nanoseconds slow) noexcept {
    if (plan == page_plan::none || bytes == 0) return;
    // The advice takes whole pages: from the start of the part's first one.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(part) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(part) + bytes;
    std::uintptr_t at = begin;
    if (plan == page_plan::huge_pages) {
        // The part's whole huge pages one by one; the bytes before and after
        // them belong to huge pages shared with a neighbouring part.
        const std::uintptr_t first = std::min(huge_above(begin), end);
        const std::uintptr_t last = std::max(first, huge_below(end));
        if (!advise(begin, first, MADV_POPULATE_WRITE)) return;  // no such advice: faulted in as written
        for (at = first; at < last; at += huge_page) {
            const auto start = steady_now();
            const bool taken = advise(at, at + huge_page, MADV_POPULATE_WRITE);
            const auto took = steady_now() - start;
            if (taken && took <= slow) continue;
            // Slow, or refused (memory running out): default pages from here.
            if (taken) {
                note_slow_huge_page();
                at += huge_page;
            }
            advise(at, last, MADV_NOHUGEPAGE);
            if (!taken) return;
            break;
        }
    }
    advise(at, end, MADV_POPULATE_WRITE);
}

void big_free(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (bytes < big_block_bytes || address_sanitizer) {
        std::free(p);
        return;
    }
    const std::size_t size = mapped_size(bytes);
    {
        kept_blocks& k = kept();
        const std::lock_guard<std::mutex> hold(k.lock);
        if (k.count < kept_max && k.total + size <= kept_bytes_max) {
            k.block[k.count] = p;
            k.size[k.count] = size;
            ++k.count;
            k.total += size;
            return;
        }
    }
    ::munmap(p, size);
}

}  // namespace marlox_detail
