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
// write_chunks goes further for tables whose lines can be made independently:
// both threads format, and take turns at writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <marlox/write_error.hpp>  // marlox_write_error, what the file's failures throw

#include "big_buffer.hpp"  // byte_buffer

namespace marlox_detail {

// A growing text buffer with the output file's room()/commit() interface.
class text_block {
public:
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - next_) < n) grow(n);
        return next_;
    }
    void commit(char* end) { next_ = end; }
    void clear() { next_ = begin_; }
    void reserve(std::size_t n);  // room for n bytes in all, taken now
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(begin_); }
    std::size_t size() const { return static_cast<std::size_t>(next_ - begin_); }

private:
    void grow(std::size_t n);
    void move_to(std::size_t capacity);  // a block of that size, the text kept

    byte_buffer buf_;
    char* begin_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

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

    // At least `bytes` more bytes will follow what is committed so far: a
    // regular file has their blocks reserved at once, so that the writes
    // only copy rather than reserving block by block as the file grows. A
    // hint only: the file's size and bytes stay as written, and where it
    // cannot be given (not a regular file, a file system without it, too
    // little space) nothing happens. Blocks reserved past what the file
    // holds when it is closed, or when it is given up after a failure, are
    // given back then.
    void expect(std::uint64_t bytes) noexcept;

    void flush();  // writes out everything committed so far
    void close();  // flush, then close the file; reports both

    // Appends items 0 to count - 1 in chunks of `chunk` items: fill(context,
    // first, last, block) writes items first to last - 1 into block. Two
    // threads fill alternate chunks, and each writes its chunk when the one
    // before it has been written, so the file gets the chunks in order and
    // the same bytes as from one thread. With no second thread, this one
    // does all. Rethrows a failure of fill; reports a failed write.
    using chunk_filler = void (*)(const void* context, std::size_t first, std::size_t last, text_block& block);
    void write_chunks(std::size_t count, std::size_t chunk, chunk_filler fill, const void* context);

    // The same with a second text per chunk, meant for another destination:
    // fill writes the file's part into block and the other into side, and
    // put(context, side) is called right after the chunk's block has been
    // written, still in the chunk's turn, so the side texts too arrive in
    // chunk order. A chunk whose block could not be written has its side
    // text dropped. Up to `threads` threads (this one and the pool's,
    // run_shared) each take the next chunk not yet taken; the one in slot t
    // fills blocks[2t] and side blocks[2t + 1], which the caller provides
    // (and may have reserved). Rethrows a failure of fill or put.
    using side_filler = void (*)(const void* context, std::size_t first, std::size_t last, text_block& block,
                                 text_block& side);
    using side_writer = void (*)(const void* context, const text_block& side);
    void write_chunks(std::size_t count, std::size_t chunk, side_filler fill, side_writer put, const void* context,
                      text_block* blocks, unsigned threads);

private:
    struct writer;

    void make_room(std::size_t n);
    // The filled block goes out; filling goes on in the other. `more`: more
    // blocks follow, so a second thread to write them pays.
    void hand_off(bool more);
    void use_block(byte_buffer& block);
    void write_now(const unsigned char* data, std::size_t size);
    void stop_writer() noexcept;
    void give_back_reserve() noexcept;

    std::string path_;
    int fd_ = -1;
    byte_buffer blocks_[2];
    int current_ = 0;
    char* begin_ = nullptr;  // the current block: committed bytes from begin_ to next_
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::unique_ptr<writer> writer_;
    std::uint64_t reserved_end_ = 0;  // the end of the blocks expect() reserved, 0 for none
};

}  // namespace marlox_detail
