// Standard output of the programs through one large buffer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "big_buffer.hpp"

namespace marlox_detail {

// Standard output (or any descriptor) through one large buffer, written with
// write(2) in big blocks. A failed write is dropped silently, as a stream's
// would be: the console listing is a courtesy, the table is the result. A
// program whose listing is the result asks error() after a flush.
class console_buffer {
public:
    explicit console_buffer(int fd);
    ~console_buffer();  // flushes
    console_buffer(const console_buffer&) = delete;
    console_buffer& operator=(const console_buffer&) = delete;

    // Space for at least n bytes; write into it, then hand the end to commit.
    char* room(std::size_t n) {
        if (buf_.size() - used_ < n) make_room(n);
        return buf_.data() + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }
    void write(std::string_view text);
    void flush();
    // The errno of the first write that failed (nothing is written after
    // it), 0 while every byte went out.
    int error() const noexcept { return error_; }

private:
    void make_room(std::size_t n);
    void send(const char* p, std::size_t n);  // straight to the descriptor

    int fd_;
    int error_ = 0;
    std::vector<char, marlox_detail::big_allocator<char>> buf_;
    std::size_t used_ = 0;
};

}  // namespace marlox_detail
