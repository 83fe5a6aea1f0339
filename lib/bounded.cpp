#include <marlox/bounded.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "big_buffer.hpp"     // fill_in_pieces
#include "input_file.hpp"     // open_input, read_all, read_at, fail_open, fail_read
#include "key_search.hpp"     // key_search, header_end, field_cutter: the key and field rules
#include "output_file.hpp"    // output_file, text_block
#include "raw_format.hpp"     // key codes, fields read, sample_time
#include "reason_words.hpp"   // the failures in words
#include "sample_decode.hpp"  // check_sample_block, decoder_for
#include "table_text.hpp"     // write_heading, write_samples, write_table_chunks

using marlox_detail::no_position;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A failure of the reader's kind with words beside it.
template <class kind>
struct worded final : kind, marlox_bounded::failure_words {
    worded(const kind& e, std::string words) : kind(e), marlox_bounded::failure_words(std::move(words)) {}
};

constexpr std::size_t key_count = marlox_detail::key_codes.size();

// The fields whose texts the reader keeps, in the order of texts_.
constexpr std::array<marlox_detail::field_ref, 10> text_fields{{
    marlox_detail::interval_field,
    marlox_detail::time_unit_field,
    marlox_detail::type_code_field,
    marlox_detail::type_bits_field,
    marlox_detail::scaling_field,
    marlox_detail::factor_field,
    marlox_detail::offset_field,
    marlox_detail::unit_field,
    marlox_detail::name_field,
    marlox_detail::time_offset_field,
}};

constexpr std::size_t text_index(const marlox_detail::field_ref& f) {
    for (std::size_t k = 0; k < text_fields.size(); ++k)
        if (std::string_view(text_fields[k].marker) == f.marker && text_fields[k].position == f.position) return k;
    return text_fields.size();
}

constexpr std::size_t interval_text = text_index(marlox_detail::interval_field);
constexpr std::size_t time_unit_text = text_index(marlox_detail::time_unit_field);
constexpr std::size_t type_code_text = text_index(marlox_detail::type_code_field);
constexpr std::size_t type_bits_text = text_index(marlox_detail::type_bits_field);
constexpr std::size_t unit_text = text_index(marlox_detail::unit_field);
constexpr std::size_t name_text = text_index(marlox_detail::name_field);
constexpr std::size_t time_offset_text = text_index(marlox_detail::time_offset_field);

static_assert(time_offset_text < text_fields.size() && text_index(marlox_detail::offset_field) < text_fields.size(),
              "every field read has its text");

// Header keys are cut at their first commas only, enough for every field
// that is read to end at its own comma: the position after the last read
// field takes the rest of the content.
constexpr std::size_t header_commas() {
    std::size_t last = 0;
    for (const auto& f : text_fields) last = std::max(last, f.position);
    return last + 2;
}

constexpr std::size_t cut_commas(std::size_t k) {
    return k == marlox_detail::data_key ? marlox_detail::data_key_commas : header_commas();
}

template <std::size_t... k>
std::array<marlox_detail::field_cutter, key_count> make_cutters(std::index_sequence<k...>) {
    return {marlox_detail::field_cutter(cut_commas(k))...};
}

// A field of the file: its first byte and the position after its last.
struct extent {
    std::uint64_t begin, end;
};

// What the key search leaves: the first fields of each key's content, and
// how many codes it found.
struct key_table {
    std::array<std::vector<extent>, key_count> fields;
    std::size_t found = 0;
    std::array<std::uint64_t, key_count> first{};  // each code's first position, or no_position
};

// The first block is small: a header is a few hundred bytes.
constexpr std::size_t first_block_bytes = 65536;

// The key search over the file, block by block. read(at, dst, n) fills dst
// with up to n bytes at `at` and returns how many there were; `size` is the
// file's size, which shrinks to where the file ended if it ends early.
//
// Each block begins two bytes before the previous one ended, so a code
// across the edge is seen whole; a key's content is looked at once, from its
// code on, for the next ";" (a header key) and its commas. The search ends
// when every code has been found and every content has its end (the data
// key's: its fourth comma), or with the file.
template <class reader>
key_table search_keys(reader&& read, std::uint64_t& size, std::size_t block_bytes) {
    key_table table;
    marlox_detail::key_search search;
    std::array<marlox_detail::field_cutter, key_count> cuts = make_cutters(std::make_index_sequence<key_count>{});
    std::array<std::uint64_t, key_count> examined{};  // content bytes before this are looked at
    std::array<bool, key_count> done{};

    const std::size_t largest = std::max<std::size_t>(block_bytes, 3);
    std::size_t want = std::min(largest, first_block_bytes);
    marlox_detail::byte_buffer buf;
    for (std::uint64_t at = 0;;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - at));
        if (buf.size() < n) buf.resize(n);
        const std::size_t got = read(at, buf.data(), n);
        if (got < n) size = at + got;
        const std::uint64_t stop = at + got;
        const bool last = stop == size;
        const unsigned char* const bytes = buf.data();

        search.scan(bytes, got, at);
        bool all_done = search.complete();
        for (std::size_t k = 0; k < key_count; ++k) {
            const std::uint64_t first = search.first(k);
            if (first == no_position || done[k]) continue;
            const std::uint64_t from = std::max(first, examined[k]);
            auto emit = [&fields = table.fields[k]](std::uint64_t b, std::uint64_t e) {
                fields.push_back({b, e});
            };
            if (k == marlox_detail::data_key) {
                // The file's last byte stands for the content's closing ";":
                // a block's last byte waits until it is known not to be it.
                const std::uint64_t until = last ? size - 1 : stop - 1;
                if (from < until) cuts[k].feed(bytes + (from - at), static_cast<std::size_t>(until - from), from, emit);
                examined[k] = std::max(from, until);
                if (cuts[k].all_cut() || last) {
                    cuts[k].finish(size - 1, emit);
                    done[k] = true;
                }
            } else {
                const std::uint64_t semi = marlox_detail::header_end(bytes, got, at, from);
                const std::uint64_t until = semi == no_position ? stop : semi;
                if (from < until) cuts[k].feed(bytes + (from - at), static_cast<std::size_t>(until - from), from, emit);
                examined[k] = until;
                // A header key without any ";" after it runs to the end.
                if (semi != no_position || last) {
                    cuts[k].finish(semi == no_position ? size : semi, emit);
                    done[k] = true;
                }
            }
            all_done = all_done && done[k];
        }
        if (last || all_done) break;
        at = stop - 2;
        want = std::min(largest, 2 * want);
    }

    table.found = search.found();
    for (std::size_t k = 0; k < key_count; ++k) table.first[k] = search.first(k);
    // An absent key has one field, empty.
    for (std::vector<extent>& fields : table.fields)
        if (fields.empty()) fields.push_back({0, 0});
    return table;
}

}  // namespace

namespace {

// The data key's length field (field 1) as a byte count, blanks around it
// allowed; empty when it is not one.
std::optional<std::uint64_t> byte_count(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

marlox_bounded::marlox_bounded(std::string rawfile, std::size_t block_bytes)
    : marlox_bounded(std::move(rawfile), options{}, block_bytes) {}

marlox_bounded::marlox_bounded(std::string rawfile, const options& opts, std::size_t block_bytes)
    : worded_(opts.failures_in_words) {
    // The path goes to the system as a C string: it ends at its first zero byte.
    fd_ = marlox_detail::open_input(rawfile.c_str());
    if (fd_ < 0) marlox_detail::fail_open(-std::exchange(fd_, -1));
    try {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) marlox_detail::fail_open(errno);
        device_ = static_cast<std::uint64_t>(st.st_dev);
        inode_ = static_cast<std::uint64_t>(st.st_ino);
        std::uint64_t size = 0;
        if (S_ISREG(st.st_mode) && st.st_size > 0 && !opts.whole_file) {
            size = static_cast<std::uint64_t>(st.st_size);
        } else {
            // A pipe, a device, a file whose size is not told, or a file to
            // be held whole: its bytes, read once, stand for the file.
            if (const int err = marlox_detail::read_all(fd_, held_)) read_failure(err);
            close_file();
            size = held_.size();
        }

        const key_table table = search_keys(
            [this](std::uint64_t at, unsigned char* dst, std::size_t n) -> std::size_t {
                if (fd_ < 0) {
                    const std::size_t m = at < held_.size() ? std::min<std::size_t>(n, held_.size() - at) : 0;
                    if (m) std::memcpy(dst, held_.data() + at, m);
                    return m;
                }
                const std::int64_t got = marlox_detail::read_at(fd_, at, dst, n);
                if (got < 0) read_failure(errno);
                return static_cast<std::size_t>(got);
            },
            size, block_bytes);
        if (table.found == 0) {
            try {
                fail("didn't find any predefined marker => probably not a valid .raw-file");
            } catch (const std::runtime_error&) {
                rethrow_in_words(std::string(marlox_detail::no_key_words) + (size == 0 ? " (the file is empty)" : ""));
            }
        }
        size_ = size;
        key_at_ = table.first;
        for (std::size_t k = 0; k < key_count; ++k) {
            const std::size_t kept = k == marlox_detail::data_key ? kept_data_fields : kept_header_fields;
            const std::vector<extent>& fields = table.fields[k];
            for (std::size_t p = 0; p < std::min(kept, fields.size()); ++p)
                fields_[k].push_back({fields[p].begin, fields[p].end});
        }

        for (std::size_t t = 0; t < text_fields.size(); ++t) {
            const marlox_detail::field_ref& f = text_fields[t];
            const std::vector<extent>& fields = table.fields[marlox_detail::key_index(f.marker)];
            if (f.position >= fields.size()) continue;
            const extent e = fields[f.position];
            texts_[t].present = true;
            texts_[t].text.resize(static_cast<std::size_t>(e.end - e.begin));
            read_bytes(e.begin, reinterpret_cast<unsigned char*>(texts_[t].text.data()), texts_[t].text.size());
        }

        // The checks of the decoding, in its order: the sample block's field,
        // then the fields that describe it.
        const std::vector<extent>& data_fields = table.fields[marlox_detail::data_key];
        constexpr std::size_t block_field = marlox_detail::sample_block_field.position;
        if (block_field >= data_fields.size()) {
            try {
                throw std::runtime_error(marlox_detail::missing_field_message(
                    block_field, marlox_detail::key_codes[marlox_detail::data_key].code));
            } catch (const std::runtime_error&) {
                rethrow_in_words(marlox_detail::missing_words(marlox_detail::sample_block_field,
                                                              key_at_[marlox_detail::data_key] != no_position,
                                                              data_fields.size()));
            }
        }
        extent block = data_fields[block_field];
        // Cut short: the length field counts from the start of field 2 up to
        // the closing ";", and the file ends before that ";". Then the last
        // byte is a sample's, and the block runs to the end of the file.
        std::optional<std::uint64_t> declared_bytes;
        if (opts.salvage_cut) {
            const extent length = data_fields[1];
            std::string length_text(static_cast<std::size_t>(length.end - length.begin), '\0');
            read_bytes(length.begin, reinterpret_cast<unsigned char*>(length_text.data()), length_text.size());
            const std::optional<std::uint64_t> declared = byte_count(length_text);
            const std::uint64_t counted_from = data_fields[2].begin;
            if (declared && *declared >= size - counted_from) {
                block.end = size;
                declared_bytes = *declared - (block.begin - counted_from);
            }
        }
        std::size_t asked = 0;  // the field the checks read last
        const marlox_detail::sample_rules rules{.field_types = opts.field_types,
                                                .cut_block = declared_bytes.has_value()};
        const std::uint64_t block_size = block.end - block.begin;
        marlox_detail::sample_layout layout{};
        try {
            layout = marlox_detail::check_sample_block(
                [this, &asked](const marlox_detail::field_ref& f) {
                    asked = text_index(f);
                    return text(asked);
                },
                block_size, rules);
        } catch (const std::logic_error&) {
            rethrow_in_words(field_words(asked));  // a number that does not read
        } catch (const std::runtime_error& e) {
            rethrow_in_words(check_words(e.what(), asked, block_size));
        }

        block_at_ = block.begin;
        count_ = static_cast<std::size_t>(layout.count);
        if (declared_bytes) declared_ = *declared_bytes / layout.type->bytes;
        sample_bytes_ = layout.type->bytes;
        factor_ = layout.factor;
        offset_ = layout.offset;
        decode_ = marlox_detail::decoder_for(*layout.type);
    } catch (...) {
        close_file();
        throw;
    }
}

marlox_bounded::~marlox_bounded() { close_file(); }

marlox_bounded::marlox_bounded(marlox_bounded&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::move(other.held_)),
      device_(other.device_),
      inode_(other.inode_),
      block_at_(other.block_at_),
      count_(other.count_),
      declared_(other.declared_),
      sample_bytes_(other.sample_bytes_),
      factor_(other.factor_),
      offset_(other.offset_),
      decode_(other.decode_),
      texts_(std::move(other.texts_)),
      key_at_(other.key_at_),
      fields_(std::move(other.fields_)),
      size_(other.size_) {}

marlox_bounded& marlox_bounded::operator=(marlox_bounded&& other) noexcept {
    if (this != &other) {
        close_file();
        worded_ = other.worded_;
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::move(other.held_);
        device_ = other.device_;
        inode_ = other.inode_;
        block_at_ = other.block_at_;
        count_ = other.count_;
        declared_ = other.declared_;
        sample_bytes_ = other.sample_bytes_;
        factor_ = other.factor_;
        offset_ = other.offset_;
        decode_ = other.decode_;
        texts_ = std::move(other.texts_);
        key_at_ = other.key_at_;
        fields_ = std::move(other.fields_);
        size_ = other.size_;
    }
    return *this;
}

void marlox_bounded::close_file() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void marlox_bounded::read_bytes(std::uint64_t offset, unsigned char* dst, std::size_t n) const {
    if (n == 0) return;
    if (fd_ < 0) {
        if (offset > held_.size() || n > held_.size() - offset) read_failure(0);
        std::memcpy(dst, held_.data() + offset, n);
        return;
    }
    // The file ending before the bytes the keys told of is a failure too:
    // it was cut short after it was opened.
    const std::int64_t got = marlox_detail::read_at(fd_, offset, dst, n);
    if (got != static_cast<std::int64_t>(n)) read_failure(got < 0 ? errno : 0);
}

void marlox_bounded::rethrow_in_words(const std::string& words) const {
    if (!worded_) throw;
    try {
        throw;
    } catch (const failure_words&) {
        throw;
    } catch (const marlox_file_error& e) {
        throw worded<marlox_file_error>(e, words);
    } catch (const std::out_of_range& e) {
        throw worded<std::out_of_range>(e, words);
    } catch (const std::invalid_argument& e) {
        throw worded<std::invalid_argument>(e, words);
    } catch (const std::runtime_error& e) {
        throw worded<std::runtime_error>(e, words);
    }
}

std::string marlox_bounded::field_words(std::size_t k) const {
    const marlox_detail::field_ref& f = text_fields[k];
    const std::size_t key = marlox_detail::key_index(f.marker);
    if (!texts_[k].present) return marlox_detail::missing_words(f, key_at_[key] != no_position, fields_[key].size());
    // Called while the number's failure is handled: out of range, or none.
    bool out_of_range = false;
    try {
        throw;
    } catch (const std::out_of_range&) {
        out_of_range = true;
    } catch (...) {
    }
    const bool whole = k == type_code_text || k == type_bits_text || k == text_index(marlox_detail::scaling_field);
    return marlox_detail::number_words(f, texts_[k].text, out_of_range, whole);
}

std::string marlox_bounded::check_words(std::string_view message, std::size_t asked, std::uint64_t block_bytes) const {
    using namespace marlox_detail;
    if (!texts_[asked].present) return field_words(asked);
    auto text_of = [this](const field_ref& f) { return quoted(texts_[text_index(f)].text); };
    const std::string code = std::string(texts_[type_code_text].text), bits = std::string(texts_[type_bits_text].text);
    if (message == type_message)
        return field_name(type_code_field) + " " + quoted(code) + " with " + quoted(bits) + " bits (|CP field 5)" +
               " is not a sample type this reader reads";
    if (message == block_size_message) {
        const sample_type* t = find_sample_type(read_int(code));
        return field_name(sample_block_field) + " holds " + std::to_string(block_bytes) +
               " bytes, not a whole number of " + std::to_string(t ? t->bytes : 0) + "-byte samples";
    }
    if (message.starts_with("( trafo"))
        return "the scaling is switched off (" + field_name(scaling_field) + " " + text_of(scaling_field) +
               ") but the factor (|CR field 3) is " + text_of(factor_field) + " and the offset (|CR field 4) " +
               text_of(offset_field) + ": without scaling they must be 1 and 0";
    // A type's bits that do not agree.
    return field_name(type_bits_field) + " " + quoted(bits) + " do not go with type code " + quoted(code);
}

void marlox_bounded::read_failure(int err) const {
    try {
        marlox_detail::fail_read(err);
    } catch (const std::runtime_error&) {
        // A read that came back short: the file ended before the bytes the
        // keys told of, so it shrank since they were found.
        rethrow_in_words(err ? "the file could not be read: " + std::string(std::strerror(err))
                             : std::string(marlox_detail::shrank_words));
    }
}

std::string_view marlox_bounded::text(std::size_t k) const {
    if (!texts_[k].present) {
        const marlox_detail::field_ref& f = text_fields[k];
        throw std::runtime_error(
            marlox_detail::missing_field_message(f.position, marlox_detail::key_codes[marlox_detail::key_index(f.marker)].code));
    }
    return texts_[k].text;
}

template <class T, class F>
T marlox_bounded::field_value(std::size_t k, F&& read) const {
    try {
        return read(text(k));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        rethrow_in_words(field_words(k));
    }
}

namespace {
std::string as_text(std::string_view t) { return std::string(t); }
}  // namespace

double marlox_bounded::get_dt() const { return field_value<double>(interval_text, marlox_detail::read_double); }
std::string marlox_bounded::get_temp_unit() const { return field_value<std::string>(time_unit_text, as_text); }
std::string marlox_bounded::get_name() const { return field_value<std::string>(name_text, as_text); }
std::string marlox_bounded::get_unit() const { return field_value<std::string>(unit_text, as_text); }
double marlox_bounded::get_time_offset() const {
    return field_value<double>(time_offset_text, marlox_detail::read_double);
}
int marlox_bounded::get_type_code() const { return field_value<int>(type_code_text, marlox_detail::read_int); }
int marlox_bounded::get_type_bits() const { return field_value<int>(type_bits_text, marlox_detail::read_int); }
std::size_t marlox_bounded::get_sample_count() const noexcept { return count_; }
std::optional<std::uint64_t> marlox_bounded::declared_samples() const noexcept { return declared_; }

namespace {

void check_range(std::uint64_t first, std::size_t count, std::size_t samples) {
    if (first > samples || count > samples - first)
        throw std::out_of_range("samples " + std::to_string(first) + " to " + std::to_string(first + count) +
                                " are beyond the " + std::to_string(samples) + " of the channel");
}

// Bytes of the sample block read at once: a piece that stays in the cache
// while it is decoded.
constexpr std::size_t piece_bytes = std::size_t{1} << 16;

}  // namespace

void marlox_bounded::read_samples(std::uint64_t first, std::size_t count, double* out) const {
    check_range(first, count, count_);
    // A big range is decoded in pieces side by side (fill_in_pieces), each
    // into its own fresh pages; the first failure stops the pieces not yet
    // begun and is the call's.
    std::mutex lock;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    marlox_detail::fill_in_pieces(count, sizeof(double), [&](std::size_t begin, std::size_t end) {
        if (failed.load()) return;
        try {
            decode_range(first + begin, end - begin, out + begin);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void marlox_bounded::decode_range(std::uint64_t first, std::size_t count, double* out) const {
    if (fd_ < 0) {
        decode_(held_.data() + block_at_ + first * sample_bytes_, count, factor_, offset_, out);
        return;
    }
    unsigned char raw[piece_bytes];
    const std::size_t per_piece = piece_bytes / sample_bytes_;
    while (count > 0) {
        const std::size_t n = std::min(count, per_piece);
        read_bytes(block_at_ + first * sample_bytes_, raw, n * sample_bytes_);
        decode_(raw, n, factor_, offset_, out);
        first += n;
        count -= n;
        out += n;
    }
}

void marlox_bounded::read_time(std::uint64_t first, std::size_t count, double* out) const {
    check_range(first, count, count_);
    const double dt = get_dt();
    const double timoff = get_time_offset();
    for (std::size_t t = 0; t < count; ++t) out[t] = marlox_detail::sample_time(first + t, dt, timoff);
}

namespace {

// What the threads that make a big table's chunks need to know.
struct bounded_table {
    const marlox_bounded* reader;
    double dt;
    double timoff;
    int precision;
    int width;
};

// Lines first to last - 1: their samples decoded a few thousand at a time.
template <class sink>
void write_decoded(sink& out, const bounded_table& t, std::uint64_t first, std::uint64_t last) {
    constexpr std::size_t piece = 4096;
    double values[piece];
    while (first < last) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, last - first));
        t.reader->read_samples(first, n, values);
        marlox_detail::write_samples(out, values, first, first + n, t.dt, t.timoff, t.precision, t.width);
        first += n;
    }
}

}  // namespace

void marlox_bounded::write_data(std::string filename, int precision, int width) const {
    if (count_ == 0) fail("datmes_.size() > 0");
    const marlox_detail::table_settings s = marlox_detail::settings_of(*this);

    marlox_detail::output_file fout(std::move(filename));
    marlox_detail::write_heading(fout, s.name, s.temp_unit, s.unit, width);
    const bounded_table table{this, s.dt, s.timoff, precision, width};
    if (count_ <= marlox_detail::chunk_lines) {
        write_decoded(fout, table, 0, count_);
    } else {
        marlox_detail::write_table_chunks(
            fout, count_, width,
            [](const void* context, std::size_t first, std::size_t last, marlox_detail::text_block& block) {
                write_decoded(block, *static_cast<const bounded_table*>(context), first, last);
            },
            &table);
    }
    fout.close();
}

bool marlox_bounded::reads_file(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_;
}

// ---------------------------------------------------------------------------
// Where the keys lie

static_assert(std::tuple_size_v<decltype(marlox_detail::key_codes)> == 12, "key_at_ and fields_ hold every key");
// A header key is cut at its first header_commas() commas: the fields before
// the last one end at their own comma; so do the data key's before its
// sample block.
static_assert(marlox_bounded::kept_header_fields == header_commas() - 1);
static_assert(marlox_bounded::kept_data_fields == marlox_detail::sample_block_field.position);

namespace {

std::size_t key_of(std::string_view code) {
    for (std::size_t k = 0; k < key_count; ++k)
        if (marlox_detail::key_codes[k].code == code) return k;
    throw std::invalid_argument("no key " + std::string(code) + " in the reader's table");
}

}  // namespace

std::optional<std::uint64_t> marlox_bounded::key_position(std::string_view code) const {
    const std::uint64_t at = key_at_[key_of(code)];
    if (at == no_position) return std::nullopt;
    return at;
}

std::optional<marlox_bounded::byte_range> marlox_bounded::field_range(std::string_view code,
                                                                      std::size_t position) const {
    const std::size_t k = key_of(code);
    const std::size_t kept = k == marlox_detail::data_key ? kept_data_fields : kept_header_fields;
    if (position >= kept)
        throw std::out_of_range("field " + std::to_string(position) + " of key " + std::string(code) +
                                " is not kept");
    if (position >= fields_[k].size()) return std::nullopt;
    return fields_[k][position];
}

std::optional<std::string> marlox_bounded::key_field(std::string_view code, std::size_t position) const {
    const std::optional<byte_range> r = field_range(code, position);
    if (!r) return std::nullopt;
    std::string out(static_cast<std::size_t>(r->end - r->begin), '\0');
    read_bytes(r->begin, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

marlox_bounded::byte_range marlox_bounded::sample_block() const noexcept {
    return {block_at_, block_at_ + count_ * sample_bytes_};
}

std::uint64_t marlox_bounded::file_size() const noexcept { return size_; }

unsigned char marlox_bounded::last_byte() const {
    if (size_ == 0) marlox_detail::fail_read(0);
    unsigned char b = 0;
    read_bytes(size_ - 1, &b, 1);
    return b;
}
