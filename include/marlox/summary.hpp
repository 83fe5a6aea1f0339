// What marlox-info tells about a raw file: the channel's texts and numbers,
// the recording's start, the sample type, the number of samples, the time
// span, the value range and whether the file holds the whole data key, as an
// aligned text block or as one JSON object.
//
// A file that cannot be opened or read has only its path and the reason
// ("cannot open: No such file or directory", "cannot read: Input/output
// error"); a file whose reader cannot be constructed, the reader's message.
// A file that constructs may still have fields that do not read (a missing
// position, a number that does not convert): each such field carries the
// message instead of a value, and the rest is shown.
//
// Text block (every line ends with a line feed; texts in double quotes):
//
//   PATH
//     name:         "Pressure"
//     comment:      "test channel"
//     unit:         "bar"
//     time unit:    "s"
//     interval:     0.001
//     time offset:  0
//     start time:   2024-03-15T10:30:12.5
//     type code:    4
//     bits:         16
//     samples:      2000
//     first time:   0
//     last time:    1.999
//     minimum:      1.990569780571917
//     maximum:      3.0092776268807033
//     complete:     yes
//
// A field that does not read shows "unreadable: MESSAGE"; first and last
// time built on one show "unknown"; without samples the four after them
// show "none"; a file without a |NT key has start time "none". A file that
// is not complete shows "no", and after it what makes it so, one line each:
//     warning:      the data key declares 4002 bytes but the file holds 4000: cut short?
// A file that
// cannot be read shows "  error:        MESSAGE" after its path. Bytes
// outside printable ASCII are written as \xHH, a backslash as \\ and a
// double quote as \", so every byte can be told from the output.
//
// JSON object, in this key order:
//   {"path": ..., "name": ..., "unit": ..., "time_unit": ..., "interval": ...,
//    "time_offset": ..., "start_time": ..., "comment": ..., "type_code": ...,
//    "bits": ..., "samples": ..., "first_time": ..., "last_time": ...,
//    "minimum": ..., "maximum": ..., "complete": true,
//    "warnings": ["interval: stod", ...]}
// or {"path": ..., "error": MESSAGE}. Texts are JSON strings in plain ASCII:
// valid UTF-8 as \uXXXX escapes, every other byte B as the lone surrogate
// \udcBB (Python's "surrogateescape"), so the bytes come back exactly. Numbers
// are the shortest text that reads back to the same double, always with a
// "." or an exponent so that they read as floating-point ("0.0", "-0.0");
// "nan", "inf" and "-inf" are strings. null marks a field that does not read
// (its message is in "warnings" after the field's key), a time built on one,
// a start time without a |NT key, or, without samples, the time span and the
// value range. "complete" is true or false; the texts saying why it is false
// follow the fields' warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <marlox/bounded.hpp>  // marlox_bounded, the reader that sums up without the samples
#include <marlox/marlox.hpp>    // marlox, the reader it sums up

namespace marlox_info {

// A field of the file: its value, or the message of why it did not read.
// Neither: the file has no such field and needs none (the start time of a
// file without a |NT key).
template <class T>
struct readout {
    std::optional<T> value;
    std::string message;  // set when value is empty and the field is there
    std::string words;    // the reader's words for it, when it has them (failures_in_words)
};

struct summary {
    std::string path;
    std::optional<std::string> error;  // set: the reader could not be constructed
    std::string error_words;           // the reader's words for it, when it has them
    readout<std::string> name;         // |CN position 6
    readout<std::string> unit;         // |CR position 7
    readout<std::string> time_unit;    // |CD position 5
    readout<double> interval;          // |CD position 2
    readout<double> time_offset;       // |Cb position 11
    // The recording's start, the recorder's local time: |NT positions 2..7
    // (day, month, year, hour, minute, seconds with a fraction) as ISO 8601
    // without a zone, "2024-03-15T10:30:12.5", the seconds as the shortest
    // text that reads back. Unreadable when the first |NT lies inside the
    // data key; neither value nor message without a |NT key.
    readout<std::string> start_time;
    readout<std::string> comment;      // |CN position 8
    readout<int> type_code;            // |CP position 4
    readout<int> bits;                 // |CP position 5
    std::uint64_t samples = 0;
    // Times of the first and last sample (i * interval + offset, as the time
    // axis computes them); empty without samples or without both numbers.
    std::optional<double> first_time, last_time;
    // Smallest and largest sample, NaN samples left out (nan when all are);
    // empty without samples.
    std::optional<double> minimum, maximum;
    // Whether the data key's length field (|CS position 1: the bytes after
    // the comma that ends it, up to its closing ";") matches what the file
    // holds from there up to its last byte, and that last byte, which the
    // reader takes as the ";", is one. When not, `incomplete` says why, one
    // text each.
    bool complete = false;
    std::vector<std::string> incomplete;
};

// How the summaries are read: the bounded reader's options, by default
// files as they come from the field (marlox_field_files: a cut file's whole
// samples, the field's sample types, failures in words).
//
// Reads the file at `path` through the bounded reader and sums it up, the
// samples streamed for the value range, so memory does not grow with the
// file. Any failure becomes summary::error: a path that cannot be opened or
// read as "cannot open: REASON" or "cannot read: REASON" (the system's
// reason the reader's failure carries), memory that ran out as "out of
// memory", any other failure as the reader's message. Safe to call from
// several threads at once.
summary inspect(const std::string& path, const marlox_bounded::options& rules = marlox_field_files);

// The summary of an already constructed reader, filed under `path`; reads
// nothing more from the file.
summary describe(const std::string& path, const marlox& m);

// The same summary from a bounded reader, from the keys alone: every field
// as describe() of the loading reader gives it for the same file, but
// minimum and maximum, which need every sample, stay empty. A file the
// reader read as cut (options::salvage_cut) is incomplete for that alone:
// "cut short: 9 500 of 10 000 samples recovered". Reads a few
// fields and the last byte from the file, decodes no sample.
summary describe(const std::string& path, const marlox_bounded& m);

// Adds minimum and maximum to a summary of `m` (describe above): the samples
// are decoded a block at a time, so memory does not grow with the file.
// Fails as m.read_samples() does.
void add_value_range(summary& s, const marlox_bounded& m);

// The JSON object's "warnings", in its order: "KEY: MESSAGE" for each field
// that does not read, in the order of the keys, then what makes the file
// incomplete. Empty for a file that could not be read.
std::vector<std::string> warnings(const summary& s);

// How the texts of the file (name, unit, time unit, comment) read: "utf-8"
// when every one is valid UTF-8, else "windows-1252", for all alike.
std::string_view text_encoding(const summary& s);

// How the JSON object writes the file's texts: `stored`, every byte kept
// (valid UTF-8 as such, any other byte B as the lone surrogate \udcBB, so
// the bytes come back exactly: for our own modules), or `readable`, decoded
// as text_encoding() says, so no lone surrogate appears (what marlox-info
// writes). The path is a file name, not a text of the file: `readable`
// writes a byte of it that is no UTF-8 as U+FFFD.
enum class json_texts { stored, readable };

// Appends the text block (the file's texts decoded as text_encoding() says,
// written as UTF-8, control characters escaped), or the JSON object (no
// line feed after it).
void append_text(std::string& out, const summary& s);
void append_json(std::string& out, const summary& s, json_texts texts = json_texts::stored);

// The pieces, for callers of their own: bytes escaped for the text block;
// bytes as a JSON string, quotes included; the shortest round-trip text of a
// double ("nan" for every NaN).
void append_escaped(std::string& out, std::string_view bytes);
void append_json_string(std::string& out, std::string_view bytes);
void append_shortest(std::string& out, double x);

}  // namespace marlox_info
