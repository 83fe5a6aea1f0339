#include "big_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>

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
    // No MADV_HUGEPAGE: a huge page asked for that way must be found whole
    // at its first touch, by compacting memory if need be, and in a virtual
    // machine that hands free memory back to its host (free page reporting)
    // the free huge pages are the very ones handed back, each faulted in
    // anew from the host: 10 M samples took 100 to 300 ms instead of 6 ms in
    // one load of three, at random. Pages as the system gives them by
    // default cost the same every time.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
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
