// The converter a C programmer would write: the same reader, then stdio's
// fprintf with "%25.9f%25.9f\n" per sample line. It writes the same bytes as
// marlox-convert; bench/run.py measures and byte-compares the two.
//
//   ref_fprintf_convert INPUTFILE OUTPUTFILE
#include <cstdint>
#include <cstdio>
#include <exception>

#include <marlox/marlox.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ref_fprintf_convert INPUTFILE OUTPUTFILE\n", stderr);
        return 2;
    }
    try {
        const marlox m(argv[1]);
        const auto& data = m.get_data();
        const double dt = m.get_dt();
        const double timoff = m.get_time_offset();
        std::FILE* f = std::fopen(argv[2], "w");
        if (!f) {
            std::perror(argv[2]);
            return 1;
        }
        std::fprintf(f, "%25s%25s\n", "Time", m.get_name().c_str());
        std::fprintf(f, "%25s%25s\n", m.get_temp_unit().c_str(), m.get_unit().c_str());
        for (std::uint64_t tidx = 0; tidx < data.size(); ++tidx) {
            const double tim = static_cast<double>(tidx) * dt + timoff;
            std::fprintf(f, "%25.9f%25.9f\n", tim, data[tidx]);
        }
        if (std::fclose(f) != 0) {
            std::perror(argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
