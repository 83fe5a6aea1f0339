// What the command-line programs share around their single library call.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>

namespace marlox_program {

// A standard stream the caller closed would hand its descriptor to the next
// file opened, and console text or a message would land in the table: such
// streams are pointed at /dev/null first.
inline void open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(1);
    }
}

// The text a failure is reported with: its own, except for exhausted
// memory, whose what() names only the exception type.
inline const char* failure_message(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

}  // namespace marlox_program
