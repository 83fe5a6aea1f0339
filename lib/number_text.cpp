/*
 * Each conversion copies its field into a terminated c_text, parses it under one shared "C"
 * locale, and judges the result by end pointer and errno, after putting the caller's errno back.
 */
#include "number_text.hpp"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace marlox_detail {
namespace {

// Made once on first use and never freed; if newlocale fails, the next call tries again.
locale_t c_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (!l) throw std::bad_alloc();
        return l;
    }();
    return loc;
}

// The field as the zero-terminated text the standard conversions see: it
// ends at the field's first zero byte.
class c_text {
public:
    explicit c_text(std::string_view field) {
        const void* zero = std::memchr(field.data(), 0, field.size());
        if (zero) field = field.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - field.data()));
        // Strictly less, to leave room for the terminator: 63 bytes fit small_, 64 go to big_.
        if (field.size() < sizeof small_) {
            std::memcpy(small_, field.data(), field.size());
            small_[field.size()] = '\0';
            text_ = small_;
        } else {
            big_.assign(field);
            text_ = big_.c_str();
        }
    }
    const char* get() const { return text_; }

private:
    char small_[64];
    std::string big_;
    // Points into this same object, so a member-wise copy would still refer to the original's
    // buffer.
    const char* text_;
};

}  // namespace

int read_int(std::string_view field) {
    const c_text text(field);
    char* end = nullptr;
    const int saved = errno;
    // Success leaves errno untouched, so a stale ERANGE would look like a failure.
    errno = 0;
    const long v = ::strtol_l(text.get(), &end, 10, c_locale());
    const int err = errno;
    errno = saved;
    if (end == text.get()) throw std::invalid_argument("stoi");
    // Where long has 64 bits, 3000000000 parses without ERANGE and only the INT_MAX test rejects
    // it.
    if (err == ERANGE || v < INT_MIN || v > INT_MAX) throw std::out_of_range("stoi");
    return static_cast<int>(v);
}

double read_double(std::string_view field) {
    const c_text text(field);
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double v = ::strtod_l(text.get(), &end, c_locale());
    const int err = errno;
    errno = saved;
    if (end == text.get()) throw std::invalid_argument("stod");
    // Underflow counts too: 1e-400 throws just as 1e400 does.
    if (err == ERANGE) throw std::out_of_range("stod");
    return v;
}

}  // namespace marlox_detail
