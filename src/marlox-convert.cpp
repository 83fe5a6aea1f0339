// marlox-convert INPUTFILE OUTPUTFILE
//
// Converts one raw file into the reader's text table: time and value per
// line, 9 decimals, 25-wide cells. Any other argument count prints the usage
// text and ends with 0; a failure prints its message alone on standard error
// and ends with 1.
//
// The table is made by the bounded reader, block by block from the file, so
// the memory stays the same whatever the file's size. Only when the output
// is the input itself (also through another path or a hard link) is the
// file loaded whole first, because opening the output truncates it.
#include <cstdio>
#include <exception>
#include <string>

#include <marlox/bounded.hpp>  // marlox_bounded: the table straight from the file
#include <marlox/marlox.hpp>   // marlox: the table from memory
#include "program.hpp"         // open_standard_streams, failure_message

namespace {

constexpr char usage[] =
    "\n"
    "Usage: ./marlox-convert INPUTFILE OUTPUTFILE\n"
    "Convert any file in imc-format .raw to plain text .csv\n"
    "Example: ./marlox-convert Druck_THZ_DK.raw druck_thz_dk.csv\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    marlox_program::open_standard_streams();
    if (argc != 3) {
        std::fputs(usage, stdout);
        std::fflush(stdout);
        return 0;
    }
    try {
        const marlox_bounded b(argv[1]);
        if (!b.reads_file(argv[2])) {
            b.write_data(argv[2], 9, 25);
        } else {
            const marlox m(argv[1]);
            m.write_data(argv[2], 9, 25);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", marlox_program::failure_message(e));
        return 1;
    }
    return 0;
}
