#include "big_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace marlox_detail {

void* big_alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes < big_block_bytes || address_sanitizer) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
#endif
    return p;
}

void big_free(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (bytes < big_block_bytes || address_sanitizer)
        std::free(p);
    else
        ::munmap(p, bytes);
}

}  // namespace marlox_detail
