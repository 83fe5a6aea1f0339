#include "output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <semaphore>
#include <system_error>
#include <thread>

namespace marlox_detail {

namespace {

constexpr std::size_t block_bytes = std::size_t{4} << 20;

// Writes all of data; 0 or the errno of the failed write.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The second thread and the one block it may be writing. `idle` is free
// while no block is out; whoever takes it may hand over the next one.
struct output_file::writer {
    std::binary_semaphore ready{0};
    std::binary_semaphore idle{1};
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool stop = false;
    int fd;
    int err = 0;  // of the first failed write; later blocks are dropped
    std::thread thread;

    explicit writer(int out) : fd(out) {
        thread = std::thread([this] {
            for (;;) {
                ready.acquire();
                if (stop) return;
                if (err == 0) err = write_all(fd, data, size);
                idle.release();
            }
        });
    }
};

output_file::output_file(std::string path) : path_(path.c_str()) {
    // The buffer first: running out of memory must neither truncate an
    // existing file nor leave its descriptor open (no destructor runs for
    // a constructor that throws).
    blocks_[0].resize(block_bytes);
    use_block(blocks_[0]);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw marlox_write_error(path_, errno);
}

output_file::~output_file() {
    stop_writer();
    if (fd_ >= 0) ::close(fd_);
}

void output_file::use_block(marlox::byte_buffer& block) {
    begin_ = reinterpret_cast<char*>(block.data());
    next_ = begin_;
    end_ = begin_ + block.size();
}

void output_file::write_now(const unsigned char* data, std::size_t size) {
    if (const int err = write_all(fd_, data, size)) throw marlox_write_error(path_, err);
}

void output_file::hand_off() {
    const auto* data = reinterpret_cast<const unsigned char*>(begin_);
    const auto size = static_cast<std::size_t>(next_ - begin_);
    if (size == 0) return;
    if (!writer_) {
        // The first full block: from here on the table is big enough for a
        // second thread to pay. Without one, every block is written in line.
        try {
            writer_ = std::make_unique<writer>(fd_);
        } catch (const std::system_error&) {
        }
        if (!writer_) {
            write_now(data, size);
            next_ = begin_;
            return;
        }
    }
    // The other block, before this one goes: its first allocation can fail.
    marlox::byte_buffer& other = blocks_[current_ ^ 1];
    if (other.empty()) other.resize(block_bytes);
    writer_->idle.acquire();
    if (writer_->err) {
        writer_->idle.release();
        throw marlox_write_error(path_, writer_->err);
    }
    writer_->data = data;
    writer_->size = size;
    writer_->ready.release();
    // The other block is free: the writer has finished with it.
    current_ ^= 1;
    use_block(other);
}

void output_file::make_room(std::size_t n) {
    hand_off();
    if (static_cast<std::size_t>(end_ - begin_) < n) {
        // A line longer than a block: this block grows to hold it.
        flush();
        blocks_[current_].resize(n);
        use_block(blocks_[current_]);
    }
}

void output_file::flush() {
    hand_off();
    if (writer_) {
        writer_->idle.acquire();
        const int err = writer_->err;
        writer_->idle.release();
        if (err) throw marlox_write_error(path_, err);
    }
}

void output_file::stop_writer() noexcept {
    if (!writer_) return;
    writer_->idle.acquire();
    writer_->stop = true;
    writer_->ready.release();
    writer_->thread.join();
    writer_.reset();
}

void output_file::close() {
    flush();
    stop_writer();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw marlox_write_error(path_, errno);
}

}  // namespace marlox_detail
