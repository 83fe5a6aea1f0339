#include <marlox/marlox.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "fixed_format.hpp"
#include "number_text.hpp"
#include "output_file.hpp"
#include "raw_format.hpp"  // key codes, fields read, sample types, sample_time

using marlox_detail::read_double;
using marlox_detail::read_int;
// The fields that are read, each a key's name and a position.
using marlox_detail::factor_field;
using marlox_detail::interval_field;
using marlox_detail::name_field;
using marlox_detail::offset_field;
using marlox_detail::sample_block_field;
using marlox_detail::scaling_field;
using marlox_detail::time_offset_field;
using marlox_detail::time_unit_field;
using marlox_detail::type_bits_field;
using marlox_detail::type_code_field;
using marlox_detail::unit_field;

namespace {

// The data key's name, as the reader's maps file it.
const std::string datas_marker(marlox_detail::data_key_name);

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Reads the whole file behind fd into buf with as few reads as possible.
// Returns false on a read error.
bool read_all(int fd, marlox::byte_buffer& buf) {
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    // One byte more than the size the file claims, so the first read that
    // comes back short (or empty) tells the end without a further call.
    buf.resize(expected + 1 > 65536 ? expected + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buf.resize(used);
    // The sanitizer knows the block, not the vector's size: the spare room
    // after the file's last byte is marked, so any read past it is caught.
    marlox_detail::mark_unused(buf.data() + used, buf.capacity() - used);
    return true;
}

// Sample lines first to last - 1 of write_data: the time and the value of
// each sample, into `out` (the output file or a chunk of it). Inlined where
// it is called, so that the callers' settings (9 decimals, 25 columns),
// passed as constants, give cells compiled without the tests that any
// precision and width need.
template <class sink>
[[gnu::always_inline]] inline void write_sample_lines(sink& out, const double* el, std::size_t first,
                                                      std::size_t last, double dt, double timoff,
                                                      int precision, int width) {
    const bool padded = width > 0;
    const std::size_t line_max =
        2 * std::max(static_cast<std::size_t>(padded ? width : 0), marlox_detail::fixed_max_chars(precision)) + 2;
    for (std::uint64_t tidx = first; tidx < last; ++tidx) {
        const double tim = marlox_detail::sample_time(tidx, dt, timoff);
        char* p = out.room(line_max);
        p = marlox_detail::format_fixed_cell(p, tim, precision, width);
        if (!padded) *p++ = ',';
        p = marlox_detail::format_fixed_cell(p, el[tidx], precision, width);
        *p++ = '\n';
        out.commit(p);
    }
}

// What the threads that make a big table's chunks need to know.
struct sample_table {
    const double* el;
    double dt;
    double timoff;
    int precision;
    int width;
};

template <class sink>
void write_samples(sink& out, const sample_table& t, std::size_t first, std::size_t last) {
    if (t.precision == 9 && t.width == 25)
        write_sample_lines(out, t.el, first, last, t.dt, t.timoff, 9, 25);
    else
        write_sample_lines(out, t.el, first, last, t.dt, t.timoff, t.precision, t.width);
}

// Decodes the sample block as the type table's row for dattype (a code the
// table has) after checking its bits: row k, or a later one. The chain of
// comparisons is what a switch over the codes compiles to.
template <std::size_t k = 0>
void decode_block(marlox& m, int dattype, int typesize, marlox::content_view datbuf, double factor,
                  double offset) {
    constexpr marlox_detail::sample_type type = marlox_detail::sample_types[k];
    if constexpr (k + 1 < marlox_detail::sample_types.size()) {
        if (dattype != type.code) return decode_block<k + 1>(m, dattype, typesize, datbuf, factor, offset);
    }
    if (typesize != type.bits) fail(type.size_message);
    m.convert_data_as_type<marlox_detail::sample_value_t<type.code>>(datbuf, factor, offset);
}

// Lines per chunk of a big table: a few MiB of text, so that a chunk is
// written while the next one is made.
constexpr std::size_t chunk_lines = 65536;

}  // namespace

marlox::marlox(std::string rawfile) : rawfile_(std::move(rawfile)) {
    for (const auto& [code, name] : marlox_detail::key_codes)
        markers_.emplace(std::string(name), std::vector<unsigned char>(code.begin(), code.end()));

    // The path goes to the system as a C string: it ends at its first zero byte.
    int fd;
    do {
        fd = ::open(rawfile_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("failed to open file");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail("failed to open file");
    }
    bool ok;
    try {
        ok = read_all(fd, rawdata_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (!ok) fail("failed to read file");

    find_markers();
    split_segments();
    convert_data(false);
}

void marlox::find_markers() {
    if (!datasec_.empty()) fail("datasec_.size() == 0");
    if (!segments_.empty()) fail("segments_.size() == 0");

    // One pass over the buffer visits every "|" and tries all key codes
    // there; the first occurrence of a code supplies its content, and the
    // last occurrence of the data key's code sets datsize_. The result is
    // that of trying each code at every position.
    struct code_entry {
        const std::string* name;
        unsigned char b1, b2;
        bool data_key;
        std::size_t first;
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<code_entry> codes;
    codes.reserve(markers_.size());
    for (const auto& [name, code] : markers_) {
        if (code.empty()) fail("please don't define any empty marker");
        // Every key code of the table is "|" and two letters.
        if (code.size() != 3 || code[0] != 0x7C) fail("key codes are '|' and two letters");
        codes.push_back({&name, code[1], code[2], name == datas_marker, none});
    }

    const unsigned char* const base = rawdata_.data();
    const std::size_t size = rawdata_.size();
    std::size_t last_data = none;
    std::size_t found = 0;
    for (std::size_t p = 0; size >= 3 && p + 2 < size;) {
        const void* bar = std::memchr(base + p, 0x7C, size - 2 - p);
        if (!bar) break;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(bar) - base);
        const unsigned char b1 = base[p + 1], b2 = base[p + 2];
        for (auto& c : codes) {
            if (c.b1 != b1 || c.b2 != b2) continue;
            if (c.data_key) last_data = p;
            if (c.first == none) {
                c.first = p;
                ++found;
            }
            break;
        }
        ++p;
    }

    for (const auto& c : codes) {
        content_view content;
        if (c.first != none) {
            if (c.data_key) {
                // The file's last byte stands for the data key's closing ";".
                content = content_view(base + c.first, size - 1 - c.first);
            } else {
                // A header key without any ";" after it runs to the end.
                const void* semi = std::memchr(base + c.first, 0x3B, size - c.first);
                const std::size_t end =
                    semi ? static_cast<std::size_t>(static_cast<const unsigned char*>(semi) - base) : size;
                content = content_view(base + c.first, end - c.first);
            }
        }
        datasec_.emplace(*c.name, content);
    }
    if (last_data != none) datsize_ = size - 1 - last_data;

    std::uint64_t totalmarksize = 0;
    for (const auto& [name, code] : markers_) totalmarksize += datasec_[name].size();
    if (found == 0 || totalmarksize == 0)
        fail("didn't find any predefined marker => probably not a valid .raw-file");
}

void marlox::split_segments() {
    if (datasec_.empty()) fail("datasec_.size() > 0");
    if (!segments_.empty()) fail("segments_.size() == 0");

    for (const auto& [name, code] : markers_) {
        const content_view content = datasec_[name];
        const char* const text = reinterpret_cast<const char*>(content.data());
        const std::size_t size = content.size();
        field_list segvec;
        // Bytes before the first comma (the key code and anything after it)
        // belong to no field.
        const void* first = size ? std::memchr(text, ',', size) : nullptr;
        if (!first) {
            segvec.emplace_back();
        } else {
            // After the first comma every comma ends a field; in the data key
            // only the first three do, and the fourth field, the sample block,
            // runs to the end of the content, commas and all.
            const bool data_key = name == datas_marker;
            constexpr std::size_t block = sample_block_field.position;
            std::size_t start = static_cast<std::size_t>(static_cast<const char*>(first) - text) + 1;
            for (;;) {
                if (data_key && segvec.size() == block) {
                    segvec.emplace_back(text + start, size - start);
                    break;
                }
                const void* comma = std::memchr(text + start, ',', size - start);
                if (!comma) {
                    segvec.emplace_back(text + start, size - start);
                    break;
                }
                const auto end = static_cast<std::size_t>(static_cast<const char*>(comma) - text);
                segvec.emplace_back(text + start, end - start);
                start = end + 1;
            }
        }
        segments_.emplace(name, std::move(segvec));
    }
}

std::string_view marlox::field(const std::string& marker, std::size_t position) const {
    const field_list& fields = segments_.at(marker);
    if (position >= fields.size()) {
        const auto& code = markers_.at(marker);
        throw std::runtime_error("field " + std::to_string(position) + " of key " +
                                 std::string(code.begin(), code.end()) + " is missing");
    }
    return fields[position];
}

void marlox::convert_data(bool report) {
    if (segments_.empty()) fail("extract markers and separate into segments before conversion!");
    if (!datmes_.empty()) fail("datmes_.size() == 0");

    const std::string_view datstr = field(sample_block_field.marker, sample_block_field.position);
    const content_view datbuf(reinterpret_cast<const unsigned char*>(datstr.data()), datstr.size());

    const int dattype = read_int(field(type_code_field.marker, type_code_field.position));
    const int typesize = read_int(field(type_bits_field.marker, type_bits_field.position));
    const int trafo = read_int(field(scaling_field.marker, scaling_field.position));
    const double factor = read_double(field(factor_field.marker, factor_field.position));
    const double offset = read_double(field(offset_field.marker, offset_field.position));

    if (!((trafo == 0 && factor == 1.0 && offset == 0.0) || (trafo == 1)))
        fail("( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 )");
    if (!marlox_detail::find_sample_type(dattype)) fail(marlox_detail::type_message);

    decode_block(*this, dattype, typesize, datbuf, factor, offset);

    if (report) std::printf("length of data: %zu\n", datmes_.size());
}

template <class dattype>
void marlox::convert_data_as_type(content_view datbuf, double factor, double offset) {
    constexpr std::size_t s = sizeof(dattype);
    if (datbuf.size() % s != 0) fail(marlox_detail::block_size_message);
    const std::size_t totnum = datbuf.size() / s;
    const std::size_t start = datmes_.size();
    datmes_.resize(start + totnum);
    const unsigned char* src = datbuf.data();
    double* dst = datmes_.data() + start;
    // Samples are little-endian and may sit at any address: each goes
    // through an aligned local copy.
    for (std::size_t k = 0; k < totnum; ++k) {
        dattype value;
        std::memcpy(&value, src + k * s, s);
        dst[k] = static_cast<double>(value) * factor + offset;
    }
}

template void marlox::convert_data_as_type<std::uint16_t>(content_view, double, double);
template void marlox::convert_data_as_type<std::int16_t>(content_view, double, double);
template void marlox::convert_data_as_type<std::uint64_t>(content_view, double, double);
template void marlox::convert_data_as_type<std::int64_t>(content_view, double, double);
template void marlox::convert_data_as_type<float>(content_view, double, double);
template void marlox::convert_data_as_type<double>(content_view, double, double);

double marlox::get_dt() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return read_double(field(interval_field.marker, interval_field.position));
}

std::string marlox::get_temp_unit() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return std::string(field(time_unit_field.marker, time_unit_field.position));
}

std::string marlox::get_name() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return std::string(field(name_field.marker, name_field.position));
}

std::string marlox::get_unit() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return std::string(field(unit_field.marker, unit_field.position));
}

double marlox::get_time_offset() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return read_double(field(time_offset_field.marker, time_offset_field.position));
}

marlox::sample_vector marlox::get_time() const {
    const double dt = get_dt();
    sample_vector timearr;
    const double timoff = get_time_offset();
    const std::size_t n = datmes_.size();
    timearr.resize(n);
    for (std::size_t t = 0; t < n; ++t) timearr[t] = marlox_detail::sample_time(t, dt, timoff);
    return timearr;
}

const marlox::sample_vector& marlox::get_data() const {
    if (datmes_.empty()) fail("datmes_.size() > 0");
    return datmes_;
}

int marlox::get_type_code() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return read_int(field(type_code_field.marker, type_code_field.position));
}

int marlox::get_type_bits() const {
    if (segments_.empty()) fail("segments_.size() > 0");
    return read_int(field(type_bits_field.marker, type_bits_field.position));
}

std::size_t marlox::get_sample_count() const noexcept { return datmes_.size(); }

void marlox::write_data(std::string filename, int precision, int width) const {
    if (segments_.empty()) fail("segments_.size() > 0");
    if (datmes_.empty()) fail("datmes_.size() > 0");
    // Everything that can fail is read before the file is touched, so a
    // failure leaves an existing file as it was.
    const std::string name = get_name();
    const std::string temp_unit = get_temp_unit();
    const std::string unit = get_unit();
    const double dt = get_dt();
    const double timoff = get_time_offset();

    using marlox_detail::write_cell;
    const bool padded = width > 0;
    marlox_detail::output_file fout(std::move(filename));
    const std::size_t cell_width = padded ? static_cast<std::size_t>(width) : 0;
    const std::size_t head = 4 * cell_width + 4 + name.size() + temp_unit.size() + unit.size() + 4;
    char* p = fout.room(head);
    p = write_cell(p, "Time", width);
    if (!padded) *p++ = ',';
    p = write_cell(p, name, width);
    *p++ = '\n';
    p = write_cell(p, temp_unit, width);
    if (!padded) *p++ = ';';
    p = write_cell(p, unit, width);
    *p++ = '\n';
    fout.commit(p);

    const sample_table table{datmes_.data(), dt, timoff, precision, width};
    const std::size_t n = datmes_.size();
    if (n <= chunk_lines) {
        write_samples(fout, table, 0, n);
    } else {
        fout.write_chunks(
            n, chunk_lines,
            [](const void* context, std::size_t first, std::size_t last, marlox_detail::text_block& block) {
                write_samples(block, *static_cast<const sample_table*>(context), first, last);
            },
            &table);
    }
    fout.close();
}

void marlox::show_buffer(int count) const {
    const std::size_t n = std::min(rawdata_.size(), static_cast<std::size_t>(std::max(count, 0)));
    show_hex(std::vector<unsigned char>(rawdata_.begin(), rawdata_.begin() + static_cast<std::ptrdiff_t>(n)), 16, n);
}

void marlox::show_markers() const {
    for (const auto& [name, code] : markers_)
        std::printf("%s: %.*s\n", name.c_str(), static_cast<int>(code.size()),
                    reinterpret_cast<const char*>(code.data()));
}

std::map<std::string, std::vector<unsigned char>> marlox::get_markers() const { return markers_; }

std::vector<unsigned char> marlox::get_marker_data(std::string marker) const {
    const content_view content = datasec_.at(marker);
    return std::vector<unsigned char>(content.begin(), content.end());
}

void marlox::show_hex(const std::vector<unsigned char>& bytes, int width, std::uint64_t count) const {
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), count);
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 16;
    for (std::size_t i = 0; i < n; ++i)
        std::printf("%02x%s", bytes[i], (i + 1) % w == 0 || i + 1 == n ? "\n" : " ");
}

std::vector<std::string> marlox::get_segment(std::string marker) const {
    const field_list& fields = segments_.at(marker);
    return std::vector<std::string>(fields.begin(), fields.end());
}
