// Loading a reader against the floor: reading the same file into memory
// with one read plus writing 8 bytes per sample into fresh memory, both into
// blocks from the reader's own allocator (huge pages where the system gives
// them), so that the floor has every advantage the reader has.
//
//   bench_load FILE [RUNS]
//
// Prints one line: "reader SECONDS floor SECONDS samples N peak_kib K", the
// best of RUNS (default 5) each, and the peak resident memory after the
// reader runs (the floor's blocks are not yet allocated then).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "big_buffer.hpp"
#include <marlox/marlox.hpp>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double floor_run(const char* path, std::size_t samples) {
    using marlox_detail::big_alloc;
    using marlox_detail::big_free;
    const double t0 = now();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(2);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    auto* buf = static_cast<unsigned char*>(big_alloc(size));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto* out = static_cast<double*>(big_alloc(samples * sizeof(double)));
    // A sample takes at least two bytes, so there are fewer samples than bytes.
    for (std::size_t i = 0; i < samples && i < size; ++i) out[i] = static_cast<double>(buf[i]);
    volatile double sink = out[samples / 2];
    (void)sink;
    big_free(out, samples * sizeof(double));
    big_free(buf, size);
    return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_load FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::size_t samples = 0;
    double best_reader = 1e30;
    try {
        for (int r = 0; r < runs; ++r) {
            const double t0 = now();
            const marlox m(argv[1]);
            samples = m.get_data().size();
            best_reader = std::min(best_reader, now() - t0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);

    double best_floor = 1e30;
    for (int r = 0; r < runs; ++r) best_floor = std::min(best_floor, floor_run(argv[1], samples));

    std::printf("reader %.6f floor %.6f samples %zu peak_kib %ld\n", best_reader, best_floor, samples, ru.ru_maxrss);
    return 0;
}
