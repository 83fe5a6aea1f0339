#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "big_buffer.hpp"  // mark_unused, fill_piece_bytes, fill_fresh_in_pieces, plan_pages, take_pages

marlox_file_error::marlox_file_error(marlox_failure kind, int err)
    : std::runtime_error(kind == marlox_failure::open_file ? "failed to open file" : "failed to read file"),
      kind_(kind),
      err_(err) {}

namespace marlox_detail {

int open_input(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -errno;
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        ::close(fd);
        return -err;
    }
    return fd;
}

void fail_open(int err) { throw marlox_file_error(marlox_failure::open_file, err); }
void fail_read(int err) { throw marlox_file_error(marlox_failure::read_file, err); }

int read_all(int fd, byte_buffer& buf) {
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    // One byte more than the size the file claims, so the first read that
    // comes back short (or empty) tells the end without a further call.
    buf.resize(expected + 1 > 65536 ? expected + 1 : 65536);
    std::size_t used = 0;
    if (threads_for(expected / fill_piece_bytes) > 1) {
        // The size the file claims, read in pieces side by side, each into
        // its own fresh pages; then on as below, for a file that grew. A
        // piece that comes back short (the file shrank meanwhile) has the
        // whole file read again from the start, in one row.
        std::atomic<int> failed{0};
        std::atomic<bool> short_read{false};
        unsigned char* const dst = buf.data();
        fill_fresh_in_pieces(dst, expected, 1, [&, dst](std::size_t first, std::size_t last) {
            const std::int64_t got = read_at(fd, first, dst + first, last - first);
            if (got < 0)
                failed = errno;
            else if (static_cast<std::size_t>(got) != last - first)
                short_read = true;
        });
        if (const int err = failed.load()) return err;
        if (!short_read) used = expected;
        if (::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) return errno;
    } else {
        take_pages(buf.data(), expected, plan_pages(buf.data(), expected));
    }
    for (;;) {
        if (used == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buf.resize(used);
    // The sanitizer knows the block, not the vector's size: the spare room
    // after the file's last byte is marked, so any read past it is caught.
    mark_unused(buf.data() + used, buf.capacity() - used);
    return 0;
}

std::int64_t read_at(int fd, std::uint64_t offset, unsigned char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

}  // namespace marlox_detail
