// marlox: the reader of single-channel imc ".raw" files.
//
// Constructing a reader loads the whole file and runs the pipeline once:
// key search (find_markers), field splitting (split_segments) and sample
// decoding (convert_data). Afterwards every query answers from memory; the
// file is neither open nor mapped any more. A file of 16 MiB and more is
// read, and 2 Mi samples and more are decoded, on up to four threads, all of
// them ended before the step that started them returns.
//
// Failures are standard exceptions with fixed texts:
//   std::runtime_error       the reader's own checks ("failed to open file",
//                            "dattype > 2 && dattype < 9", ...)
//   std::invalid_argument    a number field without a number ("stoi", "stod")
//   std::out_of_range        a number field out of range ("stoi", "stod")
//   marlox_write_error       an output file that cannot be written (a
//                            std::ios_base::failure naming path and reason)
//   std::bad_alloc           memory exhausted
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <marlox/detail/big_allocator.hpp>  // big_allocator, byte_buffer
#include <marlox/write_error.hpp>         // marlox_write_error

class marlox {
public:
    using byte_buffer = marlox_detail::byte_buffer;
    using sample_vector = std::vector<double, marlox_detail::big_allocator<double>>;
    // A key's content: a view into rawdata_, from the key code's "|" up to,
    // not including, its closing ";" (for the data key: the file's last byte).
    using content_view = std::span<const unsigned char>;
    // One key's fields, views into rawdata_.
    using field_list = std::vector<std::string_view>;

    // Loads `rawfile` (used up to its first zero byte) and runs the whole
    // pipeline. Throws "failed to open file", "failed to read file", or any
    // failure of the three pipeline steps.
    explicit marlox(std::string rawfile);
    ~marlox() = default;

    // The contents and fields point into rawdata_, whose block a move keeps.
    marlox(const marlox&) = delete;
    marlox& operator=(const marlox&) = delete;
    marlox(marlox&&) noexcept = default;
    marlox& operator=(marlox&&) noexcept = default;

    // Pipeline steps, run by the constructor; a second run fails its
    // precondition.
    void find_markers();              // key contents into datasec_
    void split_segments();            // field lists into segments_
    void convert_data(bool report);   // scaled samples into datmes_;
                                      // report: print "length of data: N"
    template <class dattype>
    void convert_data_as_type(content_view datbuf, double factor, double offset);

    // Channel properties: one field each, read afresh on every call.
    double get_dt() const;              // |CD position 2: sampling interval
    std::string get_temp_unit() const;  // |CD position 5: time unit
    std::string get_name() const;       // |CN position 6: channel name
    std::string get_unit() const;       // |CR position 7: unit of the samples
    double get_time_offset() const;     // |Cb position 11: time of sample 0
    sample_vector get_time() const;     // i * dt + offset for every sample
    const sample_vector& get_data() const;  // the samples; fails when there are none
    int get_type_code() const;          // |CP position 4: sample type code (3..8)
    int get_type_bits() const;          // |CP position 5: bits per sample
    std::size_t get_sample_count() const noexcept;  // number of samples, 0 for none

    // Writes the table: a heading line "Time" / name, a line time unit /
    // unit, then one line per sample (time, value) in fixed notation with
    // `precision` decimals; each cell right-aligned in `width` columns, or,
    // for width <= 0, cells joined by "," (";" in the second heading line).
    void write_data(std::string filename, int precision, int width) const;

    // Inspection helpers, for debugging and tools.
    void show_buffer(int count) const;       // the first `count` file bytes in hex
    void show_markers() const;               // the marker table
    std::map<std::string, std::vector<unsigned char>> get_markers() const;
    std::vector<unsigned char> get_marker_data(std::string marker) const;  // a key's content
    void show_hex(const std::vector<unsigned char>& bytes, int width, std::uint64_t count) const;
    std::vector<std::string> get_segment(std::string marker) const;  // a key's fields
    // Where the keys lie, without copies: the file's bytes as loaded, and a
    // key's content as a view into them (empty when the file lacks the key).
    std::span<const unsigned char> get_rawdata() const noexcept { return {rawdata_.data(), rawdata_.size()}; }
    content_view get_content(const std::string& marker) const { return datasec_.at(marker); }

private:
    // The field at `position` of the key filed under `marker`.
    std::string_view field(const std::string& marker, std::size_t position) const;

    std::string rawfile_;
    byte_buffer rawdata_;
    std::map<std::string, std::vector<unsigned char>> markers_;
    std::map<std::string, content_view> datasec_;
    std::map<std::string, field_list> segments_;
    std::uint64_t datsize_ = 0;  // kept for the layout; nothing sets or reads it
    sample_vector datmes_;
};
