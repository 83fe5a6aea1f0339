// A text file written through large buffers in big blocks.
//
// Opening creates or truncates the file. Every failure (open, write, close)
// throws marlox_write_error naming the path and the system's reason, so no
// table is ever lost without a word.
//
// A table larger than one block is written by a second thread: while it
// writes one block, the caller fills the other. The bytes reach the file in
// the order they were committed; a write failure is reported by the next
// room(), flush() or close() that has to wait for that block. When no thread
// can be started the blocks are written in line, with the same result.
#pragma once

#include <cstddef>
#include <memory>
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
        if (static_cast<std::size_t>(end_ - next_) < n) make_room(n);
        return next_;
    }
    void commit(char* end) { next_ = end; }

    void flush();  // writes out everything committed so far
    void close();  // flush, then close the file; reports both

private:
    struct writer;

    void make_room(std::size_t n);
    void hand_off();  // the filled block goes out; filling goes on in the other
    void use_block(marlox::byte_buffer& block);
    void write_now(const unsigned char* data, std::size_t size);
    void stop_writer() noexcept;

    std::string path_;
    int fd_ = -1;
    marlox::byte_buffer blocks_[2];
    int current_ = 0;
    char* begin_ = nullptr;  // the current block: committed bytes from begin_ to next_
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::unique_ptr<writer> writer_;
};

}  // namespace marlox_detail
