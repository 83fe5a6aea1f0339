// What marlox-info tells about a raw file: the channel's texts and numbers,
// the sample type, the number of samples, the time span and the value range,
// as an aligned text block or as one JSON object.
//
// A file whose reader cannot be constructed has only its path and the
// failure's message. A file that constructs may still have fields that do
// not read (a missing position, a number that does not convert): each such
// field carries the message instead of a value, and the rest is shown.
//
// Text block (every line ends with a line feed; texts in double quotes):
//
//   PATH
//     name:         "Pressure"
//     unit:         "bar"
//     time unit:    "s"
//     interval:     0.001
//     time offset:  0
//     type code:    4
//     bits:         16
//     samples:      2000
//     first time:   0
//     last time:    1.999
//     minimum:      1.990569780571917
//     maximum:      3.0092776268807033
//
// A field that does not read shows "unreadable: MESSAGE"; first and last
// time built on one show "unknown"; without samples the last four show
// "none". A file that cannot be read shows "  error:        MESSAGE" after
// its path. Bytes outside printable ASCII are written as \xHH, a backslash
// as \\ and a double quote as \", so every byte can be told from the output.
//
// JSON object, in this key order:
//   {"path": ..., "name": ..., "unit": ..., "time_unit": ..., "interval": ...,
//    "time_offset": ..., "type_code": ..., "bits": ..., "samples": ...,
//    "first_time": ..., "last_time": ..., "minimum": ..., "maximum": ...,
//    "warnings": ["interval: stod", ...]}
// or {"path": ..., "error": MESSAGE}. Texts are JSON strings in plain ASCII:
// valid UTF-8 as \uXXXX escapes, every other byte B as the lone surrogate
// \udcBB (Python's "surrogateescape"), so the bytes come back exactly. Numbers
// are the shortest text that reads back to the same double, always with a
// "." or an exponent so that they read as floating-point ("0.0", "-0.0");
// "nan", "inf" and "-inf" are strings. null marks a field that does not read
// (its message is in "warnings"), a time built on one, or, without samples,
// the time span and the value range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <marlox/marlox.hpp>  // marlox, the reader it sums up

namespace marlox_info {

// A field of the file: its value, or the message of why it did not read.
template <class T>
struct readout {
    std::optional<T> value;
    std::string message;  // set when value is empty
};

struct summary {
    std::string path;
    std::optional<std::string> error;  // set: the reader could not be constructed
    readout<std::string> name;         // |CN position 6
    readout<std::string> unit;         // |CR position 7
    readout<std::string> time_unit;    // |CD position 5
    readout<double> interval;          // |CD position 2
    readout<double> time_offset;       // |Cb position 11
    readout<int> type_code;            // |CP position 4
    readout<int> bits;                 // |CP position 5
    std::uint64_t samples = 0;
    // Times of the first and last sample (i * interval + offset, as the time
    // axis computes them); empty without samples or without both numbers.
    std::optional<double> first_time, last_time;
    // Smallest and largest sample, NaN samples left out (nan when all are);
    // empty without samples.
    std::optional<double> minimum, maximum;
};

// Reads the file at `path` and sums it up; any failure of the reader,
// running out of memory included, becomes summary::error.
summary inspect(const std::string& path);

// The summary of an already constructed reader, filed under `path`.
summary describe(const std::string& path, const marlox& m);

// Appends the text block, or the JSON object (no line feed after it).
void append_text(std::string& out, const summary& s);
void append_json(std::string& out, const summary& s);

// The pieces, for callers of their own: bytes escaped for the text block;
// bytes as a JSON string, quotes included; the shortest round-trip text of a
// double ("nan" for every NaN).
void append_escaped(std::string& out, std::string_view bytes);
void append_json_string(std::string& out, std::string_view bytes);
void append_shortest(std::string& out, double x);

}  // namespace marlox_info
