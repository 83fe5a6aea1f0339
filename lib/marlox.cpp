/*
 * Loads a raw file whole into memory, cuts it into keys and text fields, decodes its samples to
 * doubles, and then answers queries and writes the table from those members. The constructor
 * drives the steps in a fixed order: the bytes go into rawdata_, find_markers fills datasec_,
 * split_segments fills segments_ and convert_data fills datmes_. The steps begin with checks on
 * these members, so one run out of turn throws. Key contents are spans of rawdata_, whose bytes
 * must therefore stay in place while they are used. Header numbers remain text until a getter
 * converts them, anew at each call.
 */
#include <marlox/marlox.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "big_buffer.hpp"     // fill_fresh_in_pieces
#include "input_file.hpp"     // open_input, read_all
#include "key_search.hpp"     // key_search, header_end, field_cutter: the key and field rules
#include "number_text.hpp"    // read_int, read_double
#include "output_file.hpp"    // output_file, text_block
#include "raw_format.hpp"     // key codes, fields read, sample types, sample_time
#include "sample_decode.hpp"  // check_sample_block, decode_samples
#include "table_text.hpp"     // write_heading, write_samples, write_table_chunks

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

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// What the threads that make a big table's chunks need to know.
struct sample_table {
    // The first sample of the whole table, not of a chunk: the chunk callback adds its own start.
    const double* el;
    double dt;
    double timoff;
    int precision;
    int width;
};

// Decodes the sample block as the type table's row for dattype, a code the
// table has: row k or a later one. The chain of comparisons is what a
// switch over the codes compiles to.
template <std::size_t k = 0>
void decode_block(marlox& m, int dattype, marlox::content_view datbuf, double factor, double offset) {
    // The search starts at row 0 and moves up one row per instantiation. The last row is taken
    // without a comparison, so a code outside the table would be decoded as that row's type; the
    // code must come from a row of the table, as the layout in convert_data provides.
    constexpr marlox_detail::sample_type type = marlox_detail::sample_types[k];
    if constexpr (k + 1 < marlox_detail::sample_types.size()) {
        if (dattype != type.code) return decode_block<k + 1>(m, dattype, datbuf, factor, offset);
    }
    m.convert_data_as_type<marlox_detail::sample_value_t<type.code>>(datbuf, factor, offset);
}

}  // namespace

// Any failure in here throws, so a constructed object has passed all the steps. The steps depend
// on each other's members and cannot change places.
marlox::marlox(std::string rawfile) : rawfile_(std::move(rawfile)) {
    for (const auto& [code, name] : marlox_detail::key_codes)
        markers_.emplace(std::string(name), std::vector<unsigned char>(code.begin(), code.end()));

    // The path goes to the system as a C string: it ends at its first zero byte.
    const int fd = marlox_detail::open_input(rawfile_.c_str());
    if (fd < 0) fail("failed to open file");
    int err;
    // read_all grows the buffer and can throw as well as return an error. The descriptor is a
    // plain int that nothing closes by itself, so both ways out close it, and err is looked at
    // only afterwards.
    try {
        err = marlox_detail::read_all(fd, rawdata_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (err != 0) fail("failed to read file");

    find_markers();
    split_segments();
    convert_data(false);
}

// Gives each key its content: the bytes from its code's "|" up to its end. The texts passed to
// fail in these checks name the condition that has to hold, not the one that was met.
void marlox::find_markers() {
    if (!datasec_.empty()) fail("datasec_.size() == 0");
    if (!segments_.empty()) fail("segments_.size() == 0");
    for (const auto& [name, code] : markers_) {
        if (code.empty()) fail("please don't define any empty marker");
        // Every key code of the table is "|" and two letters.
        if (code.size() != 3 || code[0] != 0x7C) fail("key codes are '|' and two letters");
    }

    // The first occurrence of a code supplies its content.
    const unsigned char* const base = rawdata_.data();
    const std::size_t size = rawdata_.size();
    marlox_detail::key_search search;
    search.scan(base, size, 0);

    // A key whose code does not occur still gets an entry, with empty content, so the later
    // lookups by name find all keys of the table.
    for (std::size_t k = 0; k < marlox_detail::key_codes.size(); ++k) {
        const std::uint64_t first = search.first(k);
        content_view content;
        if (first != marlox_detail::no_position) {
            const auto at = static_cast<std::size_t>(first);
            // With 100 bytes in the file and the code at 40, the content is the 59 bytes 40 to 98.
            // A found code has at least two bytes after its "|", so the subtraction cannot go
            // below zero.
            if (k == marlox_detail::data_key) {
                // The file's last byte stands for the data key's closing ";".
                content = content_view(base + at, size - 1 - at);
            } else {
                // A header key without any ";" after it runs to the end.
                const std::uint64_t semi = marlox_detail::header_end(base, size, 0, first);
                // The end is exclusive: a code at 10 with its ";" at 25 gives the 15 bytes 10 to
                // 24, without the ";".
                const std::size_t end = semi == marlox_detail::no_position ? size : static_cast<std::size_t>(semi);
                content = content_view(base + at, end - at);
            }
        }
        datasec_.emplace(std::string(marlox_detail::key_codes[k].name), content);
    }
    // datsize_ (from the data key's last occurrence) is read by nothing, and
    // finding that occurrence meant a scan of the whole sample block, where a
    // "|" byte turns up every 256 bytes of noisy samples: it stays 0.

    std::uint64_t totalmarksize = 0;
    for (const auto& [name, code] : markers_) totalmarksize += datasec_[name].size();
    // One key found is enough to pass here. A missing key shows up later, when a field beyond its
    // single empty one is asked for.
    if (search.found() == 0 || totalmarksize == 0)
        fail("didn't find any predefined marker => probably not a valid .raw-file");
}

// Turns each content into its list of fields. For "|XY,1,4,abc" the commas at 3, 5 and 7 give the
// spans 4-5, 6-7 and 8-11, that is "1", "4" and "abc" at positions 0, 1 and 2.
void marlox::split_segments() {
    if (datasec_.empty()) fail("datasec_.size() > 0");
    if (!segments_.empty()) fail("segments_.size() == 0");

    for (std::size_t k = 0; k < marlox_detail::key_codes.size(); ++k) {
        const std::string name(marlox_detail::key_codes[k].name);
        const content_view content = datasec_[name];
        const char* const text = reinterpret_cast<const char*>(content.data());
        field_list segvec;
        // Positions are offsets into the content.
        const auto emit = [&](std::uint64_t begin, std::uint64_t end) {
            segvec.emplace_back(text + begin, static_cast<std::size_t>(end - begin));
        };
        marlox_detail::field_cutter cut(marlox_detail::cutting_commas(k));
        // The whole content is one span, so a single feed emits the fields that end at a comma,
        // and finish adds the last one. An empty content thus yields one empty field, never an
        // empty list.
        cut.feed(content.data(), content.size(), 0, emit);
        cut.finish(content.size(), emit);
        segments_.emplace(name, std::move(segvec));
    }
}

// The one place where fields are looked up by position. An unknown key name throws from at(), a
// position past the list a message with the key's code. The result is a view, so callers that hand
// text out copy it into a string.
std::string_view marlox::field(const std::string& marker, std::size_t position) const {
    const field_list& fields = segments_.at(marker);
    if (position >= fields.size()) {
        const auto& code = markers_.at(marker);
        throw std::runtime_error(marlox_detail::missing_field_message(
            position, std::string_view(reinterpret_cast<const char*>(code.data()), code.size())));
    }
    return fields[position];
}

// Checks the block's description before decoding anything: check_sample_block fetches the fields
// it needs through the callback and returns the type's row, the factor and the offset.
void marlox::convert_data(bool report) {
    if (segments_.empty()) fail("extract markers and separate into segments before conversion!");
    if (!datmes_.empty()) fail("datmes_.size() == 0");

    const std::string_view datstr = field(sample_block_field.marker, sample_block_field.position);
    const content_view datbuf(reinterpret_cast<const unsigned char*>(datstr.data()), datstr.size());
    const marlox_detail::sample_layout layout = marlox_detail::check_sample_block(
        [this](const marlox_detail::field_ref& f) { return field(f.marker, f.position); }, datbuf.size());

    decode_block(*this, layout.type->code, datbuf, layout.factor, layout.offset);

    if (report) std::printf("length of data: %zu\n", datmes_.size());
}

template <class dattype>
void marlox::convert_data_as_type(content_view datbuf, double factor, double offset) {
    constexpr std::size_t s = sizeof(dattype);
    // Without this check the division below would silently drop an incomplete last sample.
    if (datbuf.size() % s != 0) fail(marlox_detail::block_size_message);
    const std::size_t totnum = datbuf.size() / s;
    const std::size_t start = datmes_.size();
    // The vector gets its full size before dst is taken, because growing may move it and the
    // pieces write through that pointer.
    datmes_.resize(start + totnum);
    // Each sample depends on its own bytes only: pieces of the block decode
    // on several threads, each taking the fresh pages it writes first.
    const unsigned char* const src = datbuf.data();
    double* const dst = datmes_.data() + start;
    // Pieces are counted in samples, not bytes: with two-byte samples, piece 500 to 1000 reads
    // from byte 1000 up to 2000 and writes dst[500] to dst[999]. Pieces share no output element,
    // so they need no lock.
    marlox_detail::fill_fresh_in_pieces(dst, totnum, sizeof(double), [=](std::size_t first, std::size_t last) {
        marlox_detail::decode_samples<dattype>(src + first * s, last - first, factor, offset, dst + first);
    });
}

// The template's body stands in this source file, so callers in other source files link against
// these instances. A further sample type needs its own line here to be callable from there.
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

// Each time is computed from its index, not by adding dt to the one before, so rounding errors do
// not pile up over a long recording. Without samples the result is empty, where get_data throws.
marlox::sample_vector marlox::get_time() const {
    const double dt = get_dt();
    sample_vector timearr;
    const double timoff = get_time_offset();
    const std::size_t n = datmes_.size();
    timearr.resize(n);
    for (std::size_t t = 0; t < n; ++t) timearr[t] = marlox_detail::sample_time(t, dt, timoff);
    return timearr;
}

// Returns the member itself, not a copy: the reference is good only as long as this object lives.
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
    // All header fields are read before the output file object is made, so a missing field throws
    // before the output is touched.
    const marlox_detail::table_settings s = marlox_detail::settings_of(*this);

    marlox_detail::output_file fout(std::move(filename));
    marlox_detail::write_heading(fout, s.name, s.temp_unit, s.unit, width);

    const sample_table table{datmes_.data(), s.dt, s.timoff, precision, width};
    const std::size_t n = datmes_.size();
    // A table of at most one chunk is formatted straight into the file; a longer one goes through
    // text blocks filled by the callback below.
    if (n <= marlox_detail::chunk_lines) {
        marlox_detail::write_samples(fout, table.el, 0, n, s.dt, s.timoff, precision, width);
    } else {
        marlox_detail::write_table_chunks(
            fout, n, width,
            [](const void* context, std::size_t first, std::size_t last, marlox_detail::text_block& block) {
                // The callback captures nothing and gets the table through its context pointer.
                // The sample pointer is moved to the chunk's start while first and last stay
                // counted from the table's start, because the times come from those numbers.
                const sample_table& t = *static_cast<const sample_table*>(context);
                marlox_detail::write_samples(block, t.el + first, first, last, t.dt, t.timoff, t.precision,
                                             t.width);
            },
            &table);
    }
    fout.close();
}

// A negative count shows nothing, and one beyond the file's size shows the whole file.
void marlox::show_buffer(int count) const {
    const std::size_t n = std::min(rawdata_.size(), static_cast<std::size_t>(std::max(count, 0)));
    show_hex(std::vector<unsigned char>(rawdata_.begin(), rawdata_.begin() + static_cast<std::ptrdiff_t>(n)), 16, n);
}

void marlox::show_markers() const {
    // The codes are stored without a closing zero byte, so the length is passed along with the
    // pointer.
    for (const auto& [name, code] : markers_)
        std::printf("%s: %.*s\n", name.c_str(), static_cast<int>(code.size()),
                    reinterpret_cast<const char*>(code.data()));
}

std::map<std::string, std::vector<unsigned char>> marlox::get_markers() const { return markers_; }

// The copy starts with the key code itself. A key absent from the file gives an empty vector, an
// unknown name throws.
std::vector<unsigned char> marlox::get_marker_data(std::string marker) const {
    const content_view content = datasec_.at(marker);
    return std::vector<unsigned char>(content.begin(), content.end());
}

void marlox::show_hex(const std::vector<unsigned char>& bytes, int width, std::uint64_t count) const {
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), count);
    // A width of zero or less falls back to 16, which also keeps the remainder below from dividing
    // by zero.
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 16;
    // A line ends after every w bytes and after the last one, so 20 bytes at width 16 give lines
    // of 16 and 4, and 32 bytes end with a single line break.
    for (std::size_t i = 0; i < n; ++i)
        std::printf("%02x%s", bytes[i], (i + 1) % w == 0 || i + 1 == n ? "\n" : " ");
}

// Copies every field, so for the data key the whole sample block is copied too.
std::vector<std::string> marlox::get_segment(std::string marker) const {
    const field_list& fields = segments_.at(marker);
    return std::vector<std::string>(fields.begin(), fields.end());
}
