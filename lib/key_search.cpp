#include "key_search.hpp"

namespace marlox_detail {

namespace {

// The two letters of every code, in the table's order.
struct code_letters {
    unsigned char b1, b2;
};

constexpr std::array<code_letters, key_codes.size()> letters_of_codes() {
    std::array<code_letters, key_codes.size()> out{};
    for (std::size_t k = 0; k < key_codes.size(); ++k)
        out[k] = {static_cast<unsigned char>(key_codes[k].code[1]), static_cast<unsigned char>(key_codes[k].code[2])};
    return out;
}

constexpr std::array<code_letters, key_codes.size()> letters = letters_of_codes();

}  // namespace

void key_search::scan(const unsigned char* bytes, std::size_t n, std::uint64_t at) {
    // One pass visits every "|" and tries all codes there; the first
    // occurrence of a code is kept. The result is that of trying each code
    // at every position.
    if (n < 3 || complete()) return;
    for (std::size_t p = 0; p + 2 < n;) {
        const void* bar = std::memchr(bytes + p, 0x7C, n - 2 - p);
        if (!bar) return;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(bar) - bytes);
        const unsigned char b1 = bytes[p + 1], b2 = bytes[p + 2];
        for (std::size_t k = 0; k < letters.size(); ++k) {
            if (letters[k].b1 != b1 || letters[k].b2 != b2) continue;
            if (first_[k] == no_position) {
                first_[k] = at + p;
                if (++found_ == key_codes.size()) return;
            }
            break;
        }
        ++p;
    }
}

}  // namespace marlox_detail
