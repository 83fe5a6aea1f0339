// marlox-convert INPUTFILE OUTPUTFILE
//
// Converts one raw file into the reader's text table: time and value per
// line, 9 decimals, 25-wide cells. Any other argument count prints the usage
// text and ends with 0; a failure prints its message alone on standard error
// and ends with 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "marlox.hpp"

namespace {

// A standard stream the caller closed would hand its descriptor to the next
// file opened, and console text or a message would land in the table: such
// streams are pointed at /dev/null first.
void open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(1);
    }
}

constexpr char usage[] =
    "\n"
    "Usage: ./marlox-convert INPUTFILE OUTPUTFILE\n"
    "Convert any file in imc-format .raw to plain text .csv\n"
    "Example: ./marlox-convert Druck_THZ_DK.raw druck_thz_dk.csv\n"
    "\n";

// The text a failure is reported with: its own, except for exhausted
// memory, whose what() names only the exception type.
const char* message(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams();
    if (argc != 3) {
        std::fputs(usage, stdout);
        std::fflush(stdout);
        return 0;
    }
    try {
        const marlox m(argv[1]);
        m.write_data(argv[2], 9, 25);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", message(e));
        return 1;
    }
    return 0;
}
