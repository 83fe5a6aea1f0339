// Loading a reader against the floor: reading the same file into memory
// plus writing 8 bytes per sample into fresh memory.
//
//   bench_load FILE [RUNS]
//
// Prints the best time of each and their ratio, and the peak resident
// memory of the reader runs against the file size plus 8 bytes per sample.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "marlox.hpp"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The floor: one read of the whole file, then one double per sample.
double floor_run(const char* path, std::size_t samples) {
    const double t0 = now();
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) std::exit(2);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf.get() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::unique_ptr<double[]> out(new double[samples]);
    // A sample takes at least two bytes, so there are fewer samples than bytes.
    for (std::size_t i = 0; i < samples && i < size; ++i) out[i] = static_cast<double>(buf[i]);
    volatile double sink = out[samples / 2];
    (void)sink;
    return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_load FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::size_t samples = 0;
    double best_reader = 1e30;
    for (int r = 0; r < runs; ++r) {
        const double t0 = now();
        marlox m(argv[1]);
        samples = m.get_data().size();
        best_reader = std::min(best_reader, now() - t0);
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    const double peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;

    double best_floor = 1e30;
    for (int r = 0; r < runs; ++r) best_floor = std::min(best_floor, floor_run(argv[1], samples));

    struct stat st {};
    ::stat(argv[1], &st);
    const double budget_mib = (static_cast<double>(st.st_size) + 8.0 * static_cast<double>(samples)) / 1048576.0;
    std::printf("load   %10zu samples  reader %8.4f s  floor %8.4f s  ratio %5.2f\n", samples, best_reader,
                best_floor, best_reader / best_floor);
    std::printf("memory peak %8.1f MiB  file + 8 B/sample %8.1f MiB\n", peak_mib, budget_mib);
    return 0;
}
