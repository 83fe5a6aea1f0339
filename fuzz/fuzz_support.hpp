// What both fuzz targets need around the code under test: a way to fail
// loudly, a scratch directory of their own and whole-file reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_support {

// Reports and aborts: libFuzzer keeps the input that got here.
[[noreturn]] inline void fault(const std::string& what) {
    std::fprintf(stderr, "marlox fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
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
