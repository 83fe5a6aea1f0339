#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "worker_pool.hpp"  // run_shared, max_threads

marlox_write_error::marlox_write_error(const std::string& path, int err)
    : std::ios_base::failure("cannot write '" + path + "': " + std::strerror(err),
                             std::error_code(err, std::generic_category())),
      msg_("cannot write '" + path + "': " + std::strerror(err)),
      err_(err) {}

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
    if (fd_ < 0) return;
    // A table that failed on the way keeps what was written, not the
    // blocks reserved for the rest of it.
    give_back_reserve();
    ::close(fd_);
}

void output_file::give_back_reserve() noexcept {
    if (reserved_end_ == 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (reserved_end_ > size) {
        // Truncating to the size it has frees the blocks past the end (ext4,
        // XFS, tmpfs); where it does not, a hole punched there does.
        (void)::ftruncate(fd_, st.st_size);
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                          static_cast<off_t>(reserved_end_ - size));
    }
    reserved_end_ = 0;
}

void output_file::use_block(byte_buffer& block) {
    begin_ = reinterpret_cast<char*>(block.data());
    next_ = begin_;
    end_ = begin_ + block.size();
}

void output_file::write_now(const unsigned char* data, std::size_t size) {
    if (const int err = write_all(fd_, data, size)) throw marlox_write_error(path_, err);
}

void output_file::hand_off(bool more) {
    const auto* data = reinterpret_cast<const unsigned char*>(begin_);
    const auto size = static_cast<std::size_t>(next_ - begin_);
    if (size == 0) return;
    if (!writer_) {
        // The first full block with more to come: from here on the table is
        // big enough for a second thread to pay. Without one (the last block
        // of a small table, or no thread to be had), blocks are written in
        // line; the thread is never worth failing a table for.
        if (more) {
            try {
                writer_ = std::make_unique<writer>(fd_);
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
        }
        if (!writer_) {
            write_now(data, size);
            next_ = begin_;
            return;
        }
    }
    // The other block, before this one goes: its first allocation can fail.
    byte_buffer& other = blocks_[current_ ^ 1];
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
    hand_off(true);
    if (static_cast<std::size_t>(end_ - begin_) < n) {
        // A line longer than a block: this block grows to hold it.
        flush();
        blocks_[current_].resize(n);
        use_block(blocks_[current_]);
    }
}

void output_file::flush() {
    hand_off(false);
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

void text_block::reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - begin_) < n) move_to(n);
}

void text_block::grow(std::size_t n) {
    const std::size_t used = size();
    std::size_t want = buf_.empty() ? block_bytes : 2 * buf_.size();
    if (want < used + n) want = used + n;
    move_to(want);
}

void text_block::move_to(std::size_t capacity) {
    const std::size_t used = size();
    byte_buffer bigger;
    bigger.resize(capacity);
    if (used) std::memcpy(bigger.data(), buf_.data(), used);
    buf_.swap(bigger);
    begin_ = reinterpret_cast<char*>(buf_.data());
    next_ = begin_ + used;
    end_ = begin_ + buf_.size();
}

void output_file::write_chunks(std::size_t count, std::size_t chunk, chunk_filler fill, const void* context) {
    struct plain {
        chunk_filler fill;
        const void* context;
    };
    const plain p{fill, context};
    text_block blocks[4];  // the side blocks stay empty
    write_chunks(
        count, chunk,
        [](const void* c, std::size_t first, std::size_t last, text_block& block, text_block&) {
            const plain& q = *static_cast<const plain*>(c);
            q.fill(q.context, first, last, block);
        },
        nullptr, &p, blocks, 2);
}

void output_file::write_chunks(std::size_t count, std::size_t chunk, side_filler fill, side_writer put,
                               const void* context, text_block* blocks, unsigned threads) {
    if (chunk == 0) chunk = 1;
    const std::size_t chunks = (count + chunk - 1) / chunk;
    // What is committed so far goes first, and the block writer gives way.
    flush();
    stop_writer();

    // The chunk whose turn it is to be written, or `stopped` once a thread
    // has failed: the others then stop at their next step. Chunks are taken
    // in order, so every chunk before one being made is being made too, and
    // its turn comes.
    constexpr std::size_t stopped = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> turn{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<int> err{0};
    const unsigned wanted = static_cast<unsigned>(
        std::min<std::size_t>(std::clamp(threads, 1u, max_threads), std::max<std::size_t>(chunks, 1)));
    std::exception_ptr error[max_threads];
    const int fd = fd_;
    auto stop = [&] {
        turn.store(stopped);
        turn.notify_all();
    };
    auto work = [&](unsigned self) {
        text_block& block = blocks[2 * self];
        text_block& side = blocks[2 * self + 1];
        for (;;) {
            const std::size_t k = taken.fetch_add(1);
            if (k >= chunks) return;
            try {
                block.clear();
                side.clear();
                fill(context, k * chunk, k + 1 == chunks ? count : (k + 1) * chunk, block, side);
            } catch (...) {
                error[self] = std::current_exception();
                stop();
                return;
            }
            std::size_t t = turn.load();
            for (; t != k && t != stopped; t = turn.load()) turn.wait(t);
            if (t == stopped) return;
            if (const int e = write_all(fd, block.data(), block.size())) {
                err = e;
                stop();
                return;
            }
            if (put) {
                try {
                    put(context, side);
                } catch (...) {
                    error[self] = std::current_exception();
                    stop();
                    return;
                }
            }
            if (!turn.compare_exchange_strong(t, k + 1)) return;
            turn.notify_all();
        }
    };
    run_shared(wanted, work);
    for (const std::exception_ptr& e : error)
        if (e) std::rethrow_exception(e);
    if (err) throw marlox_write_error(path_, err);
}

void output_file::expect(std::uint64_t bytes) noexcept {
    struct stat st {};
    if (bytes == 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return;
    const auto from = static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(next_ - begin_);
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (from >= room) return;
    // Keeping the size, the reservation is invisible but in the blocks the
    // file holds: the table's writes use them up, and a table that ends
    // short of them gives the rest back (give_back_reserve).
    const std::uint64_t n = std::min(bytes, room - from);
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(n)) == 0)
        reserved_end_ = std::max(reserved_end_, from + n);
}

void output_file::close() {
    flush();
    stop_writer();
    give_back_reserve();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw marlox_write_error(path_, errno);
}

}  // namespace marlox_detail
