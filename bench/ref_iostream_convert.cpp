// The straightforward converter a user would write with iostreams: the same
// reader, then std::ofstream with std::fixed, std::setprecision(9) and
// std::setw(25) per cell. It writes the same bytes as marlox-convert and is
// what bench/run.py measures marlox-convert against.
//
//   ref_iostream_convert INPUTFILE OUTPUTFILE
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iomanip>

#include <marlox/marlox.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ref_iostream_convert INPUTFILE OUTPUTFILE\n", stderr);
        return 2;
    }
    try {
        const marlox m(argv[1]);
        const auto& data = m.get_data();
        const double dt = m.get_dt();
        const double timoff = m.get_time_offset();
        std::ofstream fout(argv[2]);
        fout << std::setw(25) << "Time" << std::setw(25) << m.get_name() << "\n";
        fout << std::setw(25) << m.get_temp_unit() << std::setw(25) << m.get_unit() << "\n";
        fout << std::fixed << std::setprecision(9);
        for (std::uint64_t tidx = 0; tidx < data.size(); ++tidx) {
            const double tim = static_cast<double>(tidx) * dt + timoff;
            fout << std::setw(25) << tim << std::setw(25) << data[tidx] << "\n";
        }
        fout.close();
        if (!fout) {
            std::fputs("write failed\n", stderr);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
