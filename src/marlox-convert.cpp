// marlox-convert INPUTFILE OUTPUTFILE
//
// Converts one raw file into the reader's text table: time and value per
// line, 9 decimals, 25-wide cells. Any other argument count prints the usage
// text and ends with 0; a failure prints its message alone on standard error
// and ends with 1.
#include <cstdio>
#include <exception>
#include <string>

#include <marlox/marlox.hpp>
#include "program.hpp"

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
        const marlox m(argv[1]);
        m.write_data(argv[2], 9, 25);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", marlox_program::failure_message(e));
        return 1;
    }
    return 0;
}
