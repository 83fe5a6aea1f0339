// A slice of a recording through the bounded reader: opening the file and
// decoding `count` samples from its middle, as a viewer or a notebook does.
//
//   bench_slice FILE [COUNT] [RUNS]
//
// Prints one line: "slice SECONDS grew_kib K samples N", the best of RUNS
// (default 5) for open plus read, and how much the process's resident
// memory grew over the first of them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <marlox/bounded.hpp>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) std::exit(2);
    std::fclose(f);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_slice FILE [COUNT] [RUNS]\n");
        return 2;
    }
    const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::vector<double> out(count);
    double best = 1e30;
    long grew = 0;
    std::size_t samples = 0;
    try {
        for (int r = 0; r < runs; ++r) {
            const long before = resident_kib();
            const double t0 = now();
            const marlox_bounded m(argv[1]);
            samples = m.get_sample_count();
            const std::size_t n = std::min(count, samples);
            m.read_samples((samples - n) / 2, n, out.data());
            best = std::min(best, now() - t0);
            if (r == 0) grew = resident_kib() - before;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("slice %.6f grew_kib %ld samples %zu\n", best, grew, samples);
    return 0;
}
