// Opening and reading a reader's input file, the same way for both readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <marlox/detail/big_allocator.hpp>  // byte_buffer
#include <marlox/file_error.hpp>             // marlox_file_error, what opening and reading throw

namespace marlox_detail {

// Opens `path` (a C string: the path ends at its first zero byte) for
// reading. Returns the descriptor, or, for a path that cannot be opened or
// names a directory, minus the system's reason (-EISDIR for a directory).
int open_input(const char* path);

// The bounded reader's failures of its input, with the system's reason (0:
// none, the file ended early); the loading reader's are plain
// std::runtime_error with the same texts.
[[noreturn]] void fail_open(int err);
[[noreturn]] void fail_read(int err);

// Reads everything behind fd into buf, up to the end of the file or stream,
// with as few reads as possible; a big regular file's size is read in
// pieces on several threads (fill_in_pieces), then on to its end. Returns
// 0, or the errno of a failed read.
int read_all(int fd, byte_buffer& buf);

// Reads up to n bytes at `offset` into dst, as many as the file holds there.
// Returns the number read, or -1 on a read error.
std::int64_t read_at(int fd, std::uint64_t offset, unsigned char* dst, std::size_t n);

}  // namespace marlox_detail
