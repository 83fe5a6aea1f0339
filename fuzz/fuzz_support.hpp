// What the fuzz targets need around the code under test: a way to fail
// loudly, how an operation ended, a scratch directory of their own and
// whole-file reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace fuzz_support
