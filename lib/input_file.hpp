// Opening and reading a reader's input file, the same way for both readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <marlox/detail/big_allocator.hpp>  // byte_buffer

namespace marlox_detail {

// Opens `path` (a C string: the path ends at its first zero byte) for
// reading; a path that cannot be opened, or names a directory, throws
// std::runtime_error "failed to open file". Returns the descriptor.
int open_input(const char* path);

// Reads everything behind fd into buf, up to the end of the file or stream,
// with as few reads as possible. Returns false on a read error.
bool read_all(int fd, byte_buffer& buf);

// Reads up to n bytes at `offset` into dst, as many as the file holds there.
// Returns the number read, or -1 on a read error.
std::int64_t read_at(int fd, std::uint64_t offset, unsigned char* dst, std::size_t n);

}  // namespace marlox_detail
