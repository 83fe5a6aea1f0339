// Builds imc ".raw" files in memory for the reader's tests, one call per key,
// and writes them into a temporary directory of the test's own.
//
//   using namespace raw;
//   const std::string file =
//       cf() + crlf +                              // |CF,2,1,1;         format version 2
//       ck() + crlf +                              // |CK,1,3,1,1;       the file was closed
//       cd({.dt = "0.001", .time_unit = "s"})      // |CD,1,LEN,0.001,1,1,s,0,0,0;
//           + crlf +                               //     2 sampling interval, 5 time unit
//       cp({.type_code = "4", .bits = "16"})       // |CP,1,LEN,1,2,4,16,0,0,1,0;
//           + crlf +                               //     4 sample type (int16), 5 bits
//       cb({.time_offset = "0"}) + crlf +          // |Cb,...;           11 time of sample 0
//       cr({.trafo = "1", .factor = "0.5",         // |CR,1,LEN,1,0.5,10,1,1,V;
//           .offset = "10", .unit = "V"}) + crlf + //     2 switch, 3 factor, 4 offset, 7 unit
//       cn({.name = "P1"}) + crlf +                // |CN,1,LEN,0,0,0,2,P1,12,test channel;
//                                                  //     6 channel name
//       cs(pack<std::int16_t>({1, -2}));           // |CS,1,LEN,1,<4 bytes>;     3 samples
//
// `channel` holds one such file key by key, so a test replaces or drops
// (empty string) just the key it is about: `channel{.cp = cp({.bits = "8"})}`.
// Every field is given as text, exactly as it stands in the file, so a test
// can put any bytes there ("x16", "1e999", a zero byte). Field 1 of the keys
// made here is the true length: the bytes after the comma that ends it, up
// to, not including, the closing ";".
#pragma once

#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace raw {

inline const std::string crlf = "\r\n";

// "|" + code, the fields joined by ",", then the closing (";" unless given).
inline std::string key(std::string_view code, const std::vector<std::string>& fields,
                       std::string_view end = ";") {
    std::string out = "|" + std::string(code);
    for (const auto& f : fields) out += "," + f;
    return out + std::string(end);
}

// A key with its version at position 0 and its true length at position 1.
inline std::string framed(std::string_view code, std::string_view version,
                          const std::vector<std::string>& body, std::string_view end = ";") {
    std::string joined;
    for (std::size_t i = 0; i < body.size(); ++i) joined += (i ? "," : "") + body[i];
    return key(code, {std::string(version), std::to_string(joined.size()), joined}, end);
}

// Texts go in behind their length field, as writers store them.
inline std::string length_of(const std::string& text) { return std::to_string(text.size()); }

inline std::string cf() { return framed("CF", "2", {"1"}); }
inline std::string ck() { return framed("CK", "1", {"1", "1"}); }
inline std::string no() { return framed("NO", "1", {"0", "16", "MyTestWriter 1.0", "0", ""}); }
inline std::string cg() { return framed("CG", "1", {"1", "1", "1"}); }

struct cd_fields {
    std::string dt = "1.0000000000000000E-03";  // position 2
    std::string time_unit = "s";                // position 5
};
inline std::string cd(const cd_fields& f = {}) {
    return framed("CD", "1", {f.dt, "1", length_of(f.time_unit), f.time_unit, "0", "0", "0"});
}

inline std::string nt() { return framed("NT", "1", {"15", "3", "2024", "10", "30", "12.5"}); }
inline std::string cc() { return framed("CC", "1", {"1", "1"}); }

struct cp_fields {
    std::string type_code = "4";  // position 4
    std::string bits = "16";      // position 5
};
inline std::string cp(const cp_fields& f = {}) {
    const std::string bytes = f.type_code == "3" || f.type_code == "4" ? "2"
                              : f.type_code == "7"                     ? "4"
                                                                       : "8";
    return framed("CP", "1", {"1", bytes, f.type_code, f.bits, "0", "0", "1", "0"});
}

struct cb_fields {
    std::string time_offset = "0.0000000000000000E+00";  // position 11
};
inline std::string cb(const cb_fields& f = {}) {
    return framed("Cb", "1",
                  {"1", "0", "1", "1", "0", "0", "0", "0", "1", f.time_offset, "0.0000000000000000E+00", ""});
}

struct cr_fields {
    std::string trafo = "1";                        // position 2
    std::string factor = "1.0000000000000000E+00";  // position 3
    std::string offset = "0.0000000000000000E+00";  // position 4
    std::string unit = "V";                         // position 7
};
inline std::string cr(const cr_fields& f = {}) {
    return framed("CR", "1", {f.trafo, f.factor, f.offset, "1", length_of(f.unit), f.unit});
}

struct cn_fields {
    std::string name = "Voltage_1";  // position 6
    std::string comment = "test channel";
};
inline std::string cn(const cn_fields& f = {}) {
    return framed("CN", "1", {"0", "0", "0", length_of(f.name), f.name, length_of(f.comment), f.comment});
}

// The data key: position 3 is the sample block, binary, up to the closing.
inline std::string cs(const std::string& block = "") { return framed("CS", "1", {"1", block}); }

// One channel file key by key, in a writer's order; an empty key is left out.
struct channel {
    std::string cf = raw::cf();
    std::string ck = raw::ck();
    std::string no = raw::no();
    std::string cg = raw::cg();
    std::string cd = raw::cd();
    std::string nt = raw::nt();
    std::string cc = raw::cc();
    std::string cp = raw::cp();
    std::string cb = raw::cb();
    std::string cr = raw::cr();
    std::string cn = raw::cn();
    std::string cs = raw::cs();
    std::string separator = crlf;  // between two keys
    std::string trailer = "";      // after the last key

    std::string bytes() const {
        std::string out;
        for (const std::string* k : {&cf, &ck, &no, &cg, &cd, &nt, &cc, &cp, &cb, &cr, &cn, &cs}) {
            if (k->empty()) continue;
            if (!out.empty()) out += separator;
            out += *k;
        }
        return out + trailer;
    }
};

// Samples as a little-endian block.
template <class T>
std::string pack(std::initializer_list<T> values) {
    static_assert(std::endian::native == std::endian::little, "the blocks are built by copying");
    std::string out;
    for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

// Bytes written as hex pairs: hex("FF FF 02 00").
inline std::string hex(std::string_view pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i] == ' ') continue;
        if (i + 1 >= pairs.size()) throw std::invalid_argument("hex: odd digit count");
        out += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
        ++i;
    }
    return out;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/marlox_test_XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes bytes to a file of the directory and returns its path.
    std::string write(std::string_view name, std::string_view bytes) const {
        const std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write test file " + p);
        return p;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace raw
