// The failure of writing an output file (a table): the one failure kind of
// the library that is its own type.
#pragma once

#include <ios>
#include <string>

// An output file that cannot be opened, written or closed. what() is
// "cannot write 'PATH': REASON"; code() holds the system's error number.
class marlox_write_error : public std::ios_base::failure {
public:
    marlox_write_error(const std::string& path, int err);
    const char* what() const noexcept override { return msg_.c_str(); }
    int error_number() const noexcept { return err_; }

private:
    std::string msg_;
    int err_;
};
