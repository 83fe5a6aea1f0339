// Reading the reader's number fields exactly as std::stoi and std::stod do,
// independent of the process locale: leading white space is skipped, a sign
// is accepted, reading stops at the first character that cannot continue
// the number (so does a zero byte), and failures are std::invalid_argument
// or std::out_of_range with the texts "stoi" and "stod".
#pragma once

#include <string_view>

namespace marlox_detail {

int read_int(std::string_view field);     // as std::stoi(field)
double read_double(std::string_view field);  // as std::stod(field)

}  // namespace marlox_detail
