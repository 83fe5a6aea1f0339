#include "output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlox_detail {

namespace {
constexpr std::size_t block_bytes = std::size_t{4} << 20;
}

output_file::output_file(std::string path) : path_(path.c_str()) {
    // The buffer first: running out of memory must neither truncate an
    // existing file nor leave its descriptor open (no destructor runs for
    // a constructor that throws).
    buf_.resize(block_bytes);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw marlox_write_error(path_, errno);
}

output_file::~output_file() {
    if (fd_ >= 0) ::close(fd_);
}

void output_file::flush() {
    const auto* p = buf_.data();
    std::size_t left = used_;
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw marlox_write_error(path_, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void output_file::make_room(std::size_t n) {
    flush();
    if (buf_.size() < n) buf_.resize(n);
}

void output_file::close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw marlox_write_error(path_, errno);
}

}  // namespace marlox_detail
