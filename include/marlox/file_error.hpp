// What kind a failure of the library is, beside its text, and the failure of
// a reader's input file, which also keeps the system's error number: a
// caller tells failures apart by kind() and learns why from error_number(),
// never by comparing texts or opening the file again.
#pragma once

#include <stdexcept>

enum class marlox_failure {
    open_file,   // "failed to open file": the path does not open, or names a directory
    read_file,   // "failed to read file": a read failed, or the file ended before the bytes its keys tell of
    write_file,  // marlox_write_error: an output file that cannot be opened, written or closed
};

// "failed to open file" or "failed to read file", a std::runtime_error as
// before: what() is the text alone. error_number() is the errno of the
// failed call, 0 when the system reported none (a file that ended early).
class marlox_file_error : public std::runtime_error {
public:
    marlox_file_error(marlox_failure kind, int err);
    marlox_failure kind() const noexcept { return kind_; }
    int error_number() const noexcept { return err_; }

private:
    marlox_failure kind_;
    int err_;
};
