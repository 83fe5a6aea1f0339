/*
 * Gathers text in one block and passes it to the descriptor when space runs out, on flush or at
 * destruction; after a failed write, later output is discarded.
 */
#include "console_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlox_detail {

namespace {
constexpr std::size_t console_bytes = std::size_t{4} << 20;
}

console_buffer::console_buffer(int fd) : fd_(fd) { buf_.resize(console_bytes); }

console_buffer::~console_buffer() { flush(); }

void console_buffer::flush() {
    const std::size_t n = used_;
    used_ = 0;
    send(buf_.data(), n);
}

void console_buffer::send(const char* p, std::size_t left) {
    // A partial write loops for the remainder, while a stored errno also stops later calls.
    while (left > 0 && error_ == 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void console_buffer::make_room(std::size_t n) {
    // Flushing first frees the whole block, so a size of n suffices.
    flush();
    if (buf_.size() < n) buf_.resize(n);
}

void console_buffer::write(std::string_view text) {
    // With 3 of 4 MiB used, a 2 MiB text flushes, then gets buffered.
    if (text.size() > buf_.size() - used_) {
        flush();
        if (text.size() >= buf_.size()) {
            // Larger than the block: straight out, no copy.
            send(text.data(), text.size());
            return;
        }
    }
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
}

}  // namespace marlox_detail
