// The failure of writing an output file (a table), a type of its own as a
// reader's input failures are (<marlox/file_error.hpp>).
#pragma once

#include <ios>
#include <string>

#include <marlox/file_error.hpp>  // marlox_failure

// An output file that cannot be opened, written or closed. what() is
// "cannot write 'PATH': REASON"; code() holds the system's error number.
class marlox_write_error : public std::ios_base::failure {
public:
    marlox_write_error(const std::string& path, int err);
    const char* what() const noexcept override { return msg_.c_str(); }
    int error_number() const noexcept { return err_; }
    marlox_failure kind() const noexcept { return marlox_failure::write_file; }

private:
    std::string msg_;
    int err_;
};
