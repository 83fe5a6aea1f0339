// marlox_bounded: the reader of single-channel imc ".raw" files for
// recordings of any size, in memory that does not grow with the file.
//
// It gives what the marlox class gives, with the same results and the same
// failures, without holding the file: construction opens the file and runs
// the key search, the field split and every check of the decoding, in the
// same order and with the same messages and exception kinds, but decodes no
// sample. The file stays open; samples are decoded on request, any range at
// a time, straight from the file into the caller's buffer, bit for bit the
// values marlox puts in datmes_.
//
//   const marlox_bounded m("Druck_THZ_DK.raw");
//   std::vector<double> v(1000);
//   m.read_samples(m.get_sample_count() / 2, v.size(), v.data());  // 1000 from the middle
//   m.write_data("druck.csv", 9, 25);  // the table, as marlox writes it
//
// Memory: the key search reads the file in blocks and stops as soon as every
// key code has its first occurrence and every content its end (a header
// key's next ";", the data key's fourth comma), so in a file whose header
// holds every key code nothing after the sample block's first byte is looked
// at for the keys. What stays is the text of each field that is read (the
// name, the units, the numbers), the sample block's place and the open file.
// An input that cannot be read by position (a pipe, a character device, a
// file that claims no size) is read whole instead, and answers the same;
// so is any file with options::whole_file.
//
// Threads: every const member may run in several threads at once; the file
// is read with positioned reads only, never mapped, so a file cut short by
// another process fails the read ("failed to read file") rather than the
// process.
//
// Files as they come from the field: two options, both off unless asked
// for, let it read what the marlox class refuses (marloxio and marlox-export
// ask for them; every answer of a reader without them stays the marlox
// class's):
//
//   marlox_bounded m(path, {.salvage_cut = true, .field_types = true});
//   if (auto declared = m.declared_samples())  // cut: m.get_sample_count() of *declared
//
// salvage_cut: a file whose data key's length field declares more bytes than
// the file holds after it was cut short (a recorder that lost its power);
// its sample block is every byte after the data key's fourth comma up to
// the end of the file, with no closing ";", and its whole samples are read.
// A file that holds what it declares, or more, reads as without the option.
// field_types: the types of field_types below besides those of the type table.
//
// Failures are those of the marlox class (<marlox/marlox.hpp>), but that
// "failed to open file" and "failed to read file" are marlox_file_error (a
// std::runtime_error with the same text), which tells the kind and the
// system's errno (<marlox/file_error.hpp>); in addition, a range of samples
// beyond the channel throws std::out_of_range, and a file that fails or ends
// early while samples are read throws marlox_file_error "failed to read
// file" (errno 0 for a file that ended early).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <marlox/detail/big_allocator.hpp>  // byte_buffer
#include <marlox/file_error.hpp>            // marlox_file_error
#include <marlox/write_error.hpp>           // marlox_write_error

class marlox_bounded {
public:
    // The largest block the key search reads at once.
    static constexpr std::size_t default_block_bytes = std::size_t{1} << 20;

    // Opens `rawfile` (used up to its first zero byte), finds the keys and
    // checks the sample block. block_bytes (at least 3) bounds the blocks the
    // key search reads; a small one puts codes and fields across block edges.
    explicit marlox_bounded(std::string rawfile, std::size_t block_bytes = default_block_bytes);

    // What the reader takes beyond the marlox class's rules (see above).
    struct options {
        bool salvage_cut = false;  // a cut file's whole samples
        // Sample type codes 1 and 2 with 8 bits (unsigned and signed 8-bit
        // integers), 5 and 6 with 32 bits (32-bit integers), scaled as the
        // others; 5 and 6 with 64 bits are read as always.
        bool field_types = false;
        // Failures of construction, of the field getters and of reading
        // also carry words (failure_words): which field of which key, what
        // is wrong. Their kind and what() stay the marlox class's.
        bool failures_in_words = false;
        // The file read whole at construction, as the marlox class loads
        // it, and closed: every answer comes from memory, so a file changed
        // or removed afterwards changes none, at the price of the file's
        // size in memory. Samples are still decoded only on request.
        bool whole_file = false;
    };

    // Beside the exception of a failure, with options::failures_in_words:
    //   catch (const std::exception& e) {
    //       if (auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e)) show(w->words());
    //   }
    // "interval (|CD field 2) does not read as a number: 'abc'" for "stod",
    // "not a raw file: no key code found", "the file shrank while it was read".
    class failure_words {
    public:
        explicit failure_words(std::string words) : words_(std::move(words)) {}
        virtual ~failure_words() = default;
        const std::string& words() const noexcept { return words_; }

    private:
        std::string words_;
    };
    marlox_bounded(std::string rawfile, const options& opts, std::size_t block_bytes = default_block_bytes);
    ~marlox_bounded();

    marlox_bounded(const marlox_bounded&) = delete;
    marlox_bounded& operator=(const marlox_bounded&) = delete;
    marlox_bounded(marlox_bounded&& other) noexcept;
    marlox_bounded& operator=(marlox_bounded&& other) noexcept;

    // Channel properties, as the marlox class reads them: one field each,
    // read afresh on every call, failing alike.
    double get_dt() const;              // |CD position 2: sampling interval
    std::string get_temp_unit() const;  // |CD position 5: time unit
    std::string get_name() const;       // |CN position 6: channel name
    std::string get_unit() const;       // |CR position 7: unit of the samples
    double get_time_offset() const;     // |Cb position 11: time of sample 0
    int get_type_code() const;          // |CP position 4: sample type code (3..8)
    int get_type_bits() const;          // |CP position 5: bits per sample
    std::size_t get_sample_count() const noexcept;  // from the keys alone
    // A file read as cut (options::salvage_cut): the samples its data key
    // declares (the bytes its length field counts after the sample block's
    // comma, by the sample's size, rounded down); empty for any other file.
    std::optional<std::uint64_t> declared_samples() const noexcept;

    // Samples first to first + count - 1, scaled, into out[0, count); a big
    // range on a few threads at once.
    void read_samples(std::uint64_t first, std::size_t count, double* out) const;
    // Their times, first * dt + offset and on, as get_time() computes them;
    // reads the interval, then the offset, and fails as get_time() does.
    void read_time(std::uint64_t first, std::size_t count, double* out) const;

    // The overview of samples first .. first + count - 1 in `bins` bins:
    // what a line drawn at one pixel column per bin needs (M4). Bin k holds
    // samples first + floor(k * count / bins) up to, not including, first +
    // floor((k + 1) * count / bins). Each output is an array of `bins`
    // entries of the caller's, or null when it is not wanted:
    //
    //   std::vector<double> lo(2000), hi(2000);
    //   m.overview(0, m.get_sample_count(), 2000, {.minimum = lo.data(), .maximum = hi.data()});
    //
    // first and last are the bin's first and last samples as read_samples
    // gives them (NaN or not); minimum and maximum its smallest and largest
    // value with NaN samples skipped, and NaN for a bin of NaN samples only;
    // minimum_at and maximum_at the position of a sample that has that value
    // (the first with the extreme stored code; a bin of NaN only gives its
    // first position). The extremes are found on the stored codes and scaled
    // afterwards: scaling keeps the order (reverses it for a negative
    // factor), so they are, as numbers, the extremes of the decoded samples.
    // A scaling that can turn a sample into NaN (a factor or offset that is
    // not finite, a zero factor on floating-point codes) is decoded first.
    // A bin without samples (bins > count) is NaN throughout, its positions
    // those of the next sample.
    //
    // The range is read once, a chunk at a time into a buffer of each
    // thread's, in pieces of equal length side by side: `threads` of them,
    // or with 0 one per 4 MiB up to one per processor this process may run
    // on, on the library's shared threads. Throws std::out_of_range for a
    // range beyond the channel (writing nothing), std::invalid_argument for
    // no bins for a range of samples, marlox_file_error "failed to read
    // file" when the file no longer holds them, also when another process
    // cuts it short during the scan (errno 0; the words, when asked for:
    // "the file shrank while it was read"); the bins written by then are
    // not to be used.
    struct overview_bins {
        double* first = nullptr;
        double* last = nullptr;
        double* minimum = nullptr;
        double* maximum = nullptr;
        std::uint64_t* minimum_at = nullptr;
        std::uint64_t* maximum_at = nullptr;
    };
    void overview(std::uint64_t first, std::size_t count, std::size_t bins, const overview_bins& out,
                  unsigned threads = 0) const;

    // The table of marlox::write_data, the same bytes and failures: every
    // check runs before the output is opened, then the samples are decoded
    // and formatted block by block from the file.
    void write_data(std::string filename, int precision, int width) const;

    // Whether the file is read by position, so that a reader made again
    // from the path reads the same bytes afresh: false for an input read
    // whole at construction (a pipe, a device, a file that claims no size,
    // any file with options::whole_file).
    bool reads_by_position() const noexcept { return fd_ >= 0; }

    // Whether `path` names the file this reader reads (the same file, also
    // through another path or a hard link): writing there would truncate it.
    bool reads_file(const std::string& path) const;

    // Where the keys lie, for what the channel's properties do not read (the
    // summary's start time, comment and completeness), from the key search
    // alone: none of these decodes a sample.
    //
    //   if (auto c = m.key_field("|CN", 8)) ...  // the comment, as stored
    //
    // A stretch of the file: its first byte and the position after its last.
    struct byte_range {
        std::uint64_t begin, end;
    };
    // How many fields of each key are kept: positions 0 to 11 of a header key
    // end at their own comma, and 0 to 2 of the data key (3 is the sample
    // block, sample_block()).
    static constexpr std::size_t kept_header_fields = 12;
    static constexpr std::size_t kept_data_fields = 3;
    // Where key `code` ("|NT") first occurs: the position of its "|"; empty
    // when the file lacks the key. Any other code throws std::invalid_argument.
    std::optional<std::uint64_t> key_position(std::string_view code) const;
    // Field `position` of key `code`, cut as the reader cuts it (a key the
    // file lacks has one field, empty); empty when the key has fewer fields.
    // A position that is not kept throws std::out_of_range.
    std::optional<byte_range> field_range(std::string_view code, std::size_t position) const;
    // That field's bytes, read from the file (failing as read_samples does).
    std::optional<std::string> key_field(std::string_view code, std::size_t position) const;
    // The sample block: from its first byte up to the file's last, which
    // stands for the data key's closing ";" (of a file read as cut: its
    // whole samples, up to the end of the file at most).
    byte_range sample_block() const noexcept;
    // The file's size as the key search found it: where the file ended.
    std::uint64_t file_size() const noexcept;
    // The file's last byte (failing as read_samples does).
    unsigned char last_byte() const;

private:
    // A field that is read: its text, or missing from its key.
    struct field_text {
        bool present = false;
        std::string text;
    };
    // The text of field k of the list in bounded.cpp, or the failure of a
    // missing field.
    std::string_view text(std::size_t k) const;
    // read_samples on one thread.
    void decode_range(std::uint64_t first, std::size_t count, double* out) const;
    void read_bytes(std::uint64_t offset, unsigned char* dst, std::size_t n) const;
    void close_file() noexcept;

    // Rethrows the failure being handled with `words` beside it, when asked
    // for (options::failures_in_words), else as it is.
    [[noreturn]] void rethrow_in_words(const std::string& words) const;
    // "failed to read file" of errno `err` (0: the file ended early), in words when asked.
    [[noreturn]] void read_failure(int err) const;
    // The words for a failure of field k of the list in bounded.cpp.
    std::string field_words(std::size_t k) const;
    // The words for a failed check of the sample block (its message), the
    // checks having read field `asked` last.
    std::string check_words(std::string_view message, std::size_t asked, std::uint64_t block_bytes) const;
    template <class T, class F>
    T field_value(std::size_t k, F&& read) const;

    bool worded_ = false;              // options::failures_in_words
    int fd_ = -1;                      // the open file; -1 when held_ has its bytes
    marlox_detail::byte_buffer held_;  // the bytes of an input not read by position
    std::uint64_t device_ = 0, inode_ = 0;
    std::uint64_t block_at_ = 0;  // the sample block's first byte in the file
    std::size_t count_ = 0;
    std::optional<std::uint64_t> declared_;  // declared_samples()
    std::size_t sample_bytes_ = 0;
    double factor_ = 1.0, offset_ = 0.0;
    void (*decode_)(const unsigned char*, std::size_t, double, double, double*) = nullptr;
    std::array<field_text, 10> texts_;
    // What the key search found, for key_position and field_range: each
    // key's first occurrence (or -1) and its kept fields, in the order of the
    // reader's key table; the file's size.
    std::array<std::uint64_t, 12> key_at_{};
    std::array<std::vector<byte_range>, 12> fields_;
    std::uint64_t size_ = 0;
};

// The options our own tools read with (marloxio, marlox-export, the scan):
// files as they come from the field, failures in words.
inline constexpr marlox_bounded::options marlox_field_files{
    .salvage_cut = true, .field_types = true, .failures_in_words = true};
