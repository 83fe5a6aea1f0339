// What the fuzz targets need around the code under test: a way to fail
// loudly, how an operation ended, a scratch directory of their own and
// whole-file reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <marlox/write_error.hpp>  // marlox_write_error: a table that could not be written

namespace fuzz_support {

// Reports and aborts: libFuzzer keeps the input that got here.
[[noreturn]] inline void fault(const std::string& what) {
    std::fprintf(stderr, "marlox fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// How an operation ended: its kind of failure and message, or "ok".
struct outcome {
    std::string kind = "ok";
    std::string message;
    bool operator==(const outcome&) const = default;
};

template <class F>
outcome run(F&& f) {
    try {
        f();
        return {};
    } catch (const marlox_write_error& e) {
        fault(std::string("the table could not be written: ") + e.what());
    } catch (const std::bad_alloc&) {
        fault("memory ran out on a small file");
    } catch (const std::invalid_argument& e) {
        return {"invalid_argument", e.what()};
    } catch (const std::out_of_range& e) {
        return {"out_of_range", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    } catch (const std::exception& e) {
        return {"unexpected exception", e.what()};
    }
}

inline void expect(bool ok, const std::string& what) {
    if (!ok) fault(what);
}

// Fails unless two sides' operations ended alike; `ours` and `theirs` name
// the sides in the report.
inline void expect_alike(const outcome& got, const outcome& want, const std::string& what, const char* ours,
                         const char* theirs) {
    if (!(got == want))
        fault(what + ": " + ours + " " + got.kind + " '" + got.message + "', " + theirs + " " + want.kind + " '" +
              want.message + "'");
}

// A directory of the process's own under $TMPDIR (or /dev/shm, or /tmp),
// removed with the files named in it when the process ends normally.
class work_dir {
public:
    explicit work_dir(std::vector<std::string> names) : names_(std::move(names)) {
        const char* base = std::getenv("TMPDIR");
        if (!base || !*base) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/marlox-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fault("no temporary directory under " + std::string(base));
        path_ = pattern;
    }
    ~work_dir() {
        for (const auto& n : names_) ::unlink(file(n).c_str());
        ::rmdir(path_.c_str());
    }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::vector<std::string> names_;
    std::string path_;
};

inline std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

inline std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fault("cannot read back " + path);
    std::string out = read_fd(fd);
    ::close(fd);
    return out;
}

inline void write_file(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        fault("cannot write " + path);
}

// A small generator seeded by the input (FNV-1a over its bytes from
// `basis`), for the choices a target makes: block sizes, ranges, bins.
struct choices {
    std::uint64_t state;
    choices(const std::uint8_t* data, std::size_t size, std::uint64_t basis = 14695981039346656037u)
        : state(basis) {
        for (std::size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 1099511628211u;
    }
    std::uint64_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 17;
    }
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
};

// The input as a pipe that holds all of it, named by a path.
struct pipe_input {
    int fds[2] = {-1, -1};
    pipe_input(const std::uint8_t* data, std::size_t size) {
        if (::pipe2(fds, O_CLOEXEC) != 0) fault("no pipe");
        // The fuzz inputs (at most 8192 bytes) fit into a pipe's buffer.
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fds[1], data + done, size - done);
            if (n <= 0) fault("cannot fill the pipe");
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
        fds[1] = -1;
    }
    ~pipe_input() {
        if (fds[0] >= 0) ::close(fds[0]);
    }
    pipe_input(const pipe_input&) = delete;
    pipe_input& operator=(const pipe_input&) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(fds[0]); }
};

}  // namespace fuzz_support
