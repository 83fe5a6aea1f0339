// The floor of writing a table: the same number of bytes from a filled
// buffer, in 1 MiB writes, to a new file (and, for the merger's console
// listing, to /dev/null). Nothing is formatted; what remains is the cost of
// the system calls and of the kernel's copy into the page cache.
//
//   write_floor [--reserve] PATH BYTES [CONSOLE_BYTES]
//
// --reserve first reserves the file's blocks, as marlox-convert does for a
// big table, so that the writes only copy: the floor under that floor.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t block = std::size_t{1} << 20;

bool write_bytes(int fd, const char* buf, unsigned long long total) {
    while (total > 0) {
        const std::size_t n = total < block ? static_cast<std::size_t>(total) : block;
        const ssize_t w = ::write(fd, buf, n);
        if (w <= 0) return false;
        total -= static_cast<unsigned long long>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool reserve = argc > 1 && std::strcmp(argv[1], "--reserve") == 0;
    if (reserve) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fputs("usage: write_floor [--reserve] PATH BYTES [CONSOLE_BYTES]\n", stderr);
        return 2;
    }
    std::vector<char> buf(block);
    std::memset(buf.data(), ' ', buf.size());
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
    if (fd >= 0 && reserve && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (fd < 0 || !write_bytes(fd, buf.data(), total) || ::close(fd) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (argc == 4) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || !write_bytes(null, buf.data(), std::strtoull(argv[3], nullptr, 10))) return 1;
        ::close(null);
    }
    return 0;
}
