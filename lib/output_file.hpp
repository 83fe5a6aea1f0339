// A text file written through one large buffer in big blocks.
//
// Opening creates or truncates the file. Every failure (open, write, close)
// throws marlox_write_error naming the path and the system's reason, so no
// table is ever lost without a word.
#pragma once

#include <cstddef>
#include <string>

#include "marlox.hpp"

namespace marlox_detail {

class output_file {
public:
    explicit output_file(std::string path);  // the path up to its first zero byte
    ~output_file();                          // closes quietly if close() was not reached
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Space for at least n bytes; write into it, then hand the end to commit.
    char* room(std::size_t n) {
        if (buf_.size() - used_ < n) make_room(n);
        return reinterpret_cast<char*>(buf_.data()) + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - reinterpret_cast<char*>(buf_.data())); }

    void flush();  // writes the buffer out
    void close();  // flush, then close the file; reports both

private:
    void make_room(std::size_t n);

    std::string path_;
    int fd_ = -1;
    marlox::byte_buffer buf_;
    std::size_t used_ = 0;
};

}  // namespace marlox_detail
