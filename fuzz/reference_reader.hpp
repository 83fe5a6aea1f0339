// The reader's rules written out the slow, literal way, for the fuzz targets
// to hold the real reader against: every key code tried at every position,
// contents and fields copied into strings byte by byte, numbers through
// std::stoi and std::stod. Nothing here is shared with lib/ but the rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace reference {

// Marker name and key code, in the marker table's order.
inline const std::vector<std::pair<std::string, std::string>>& marker_table() {
    // The names are the lookup keys of contents_ and fields_, and the codes are what is searched
    // for in the file; case counts in both.
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"intro marker", "|CF"}, {"fileo marker", "|CK"}, {"vendo marker", "|NO"},
        {"param marker", "|CG"}, {"sampl marker", "|CD"}, {"typei marker", "|NT"},
        {"dimen marker", "|CC"}, {"datyp marker", "|CP"}, {"punit marker", "|CR"},
        {"ename marker", "|CN"}, {"minma marker", "|Cb"}, {"datas marker", "|CS"},
    };
    return table;
}

// The constructor does all the searching, splitting and decoding, and its checks throw in a fixed
// order because the fuzz target compares failure kinds and messages. The getters then parse their
// field anew on each call.
class reader {
public:
    explicit reader(std::string bytes) : raw_(std::move(bytes)) {
        // Key search: the lowest position of each code supplies its content.
        std::size_t total = 0;
        for (const auto& [name, code] : marker_table()) {
            std::string content;
            // Adding on the left avoids the unsigned wrap that raw_.size() - code.size() would
            // have for a file shorter than a code.
            for (std::size_t p = 0; p + code.size() <= raw_.size(); ++p) {
                if (raw_.compare(p, code.size(), code) != 0) continue;
                if (name == "datas marker") {
                    // Sample bytes may hold a ';', so this content runs up to the file's last
                    // byte, which is left out. With the key at 100 in a file of 500 bytes it is
                    // bytes 100 to 498.
                    content = raw_.substr(p, raw_.size() - 1 - p);
                } else {
                    // Without a ';' the content runs to the end of the file.
                    std::size_t end = p;
                    while (end < raw_.size() && raw_[end] != ';') ++end;
                    content = raw_.substr(p, end - p);
                }
                break;
            }
            // A missing key adds 0 and a found one at least 2, so a zero total means that no code
            // occurred at all.
            total += content.size();
            contents_[name] = content;
        }
        if (total == 0)
            throw std::runtime_error("didn't find any predefined marker => probably not a valid .raw-file");

        // Field splitting, one byte at a time.
        for (const auto& [name, code] : marker_table()) {
            // What precedes the first comma, the key code, belongs to no field: "|CR,1,20,1" gives
            // "1", "20" and "1" at positions 0 to 2.
            std::vector<std::string> segvec;
            std::string elstr;
            bool parse = false;
            std::int64_t commcount = 0;
            for (const char b : contents_[name]) {
                // After the data key's fourth comma commcount is 3, and from there commas are
                // sample bytes too, so field 3 takes all the rest.
                if ((b != ',' && parse) || (name == "datas marker" && commcount > 2)) {
                    elstr += b;
                } else if (b == ',' && parse) {
                    segvec.push_back(elstr);
                    elstr.clear();
                    ++commcount;
                } else if (b == ',') {
                    parse = true;
                }
            }
            // The last field has no comma after it. An empty content, or one without a comma,
            // still gets one empty field here.
            segvec.push_back(elstr);
            fields_[name] = segvec;
        }

        // Sample decoding.
        const std::string datstr = field("datas marker", 3);
        const int dattype = std::stoi(field("datyp marker", 4));
        const int typesize = std::stoi(field("datyp marker", 5));
        const int trafo = std::stoi(field("punit marker", 2));
        const double factor = std::stod(field("punit marker", 3));
        const double offset = std::stod(field("punit marker", 4));
        // Transformation 0 is accepted only with factor 1 and offset 0, transformation 1 with any,
        // and other values are refused.
        if (!((trafo == 0 && factor == 1.0 && offset == 0.0) || trafo == 1))
            throw std::runtime_error("( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 )");
        // Must come before the two tables below, which are indexed by dattype - 3: code 7 is entry
        // 4, a float of 32 bits.
        if (!(dattype > 2 && dattype < 9)) throw std::runtime_error("dattype > 2 && dattype < 9");
        static const char* const size_messages[] = {
            "sizeof(unsigned short int)*8 == typesize", "sizeof(signed short int)*8 == typesize",
            "sizeof(unsigned long int)*8 == typesize",  "sizeof(signed long int)*8 == typesize",
            "sizeof(float)*8 == typesize",              "sizeof(double)*8 == typesize",
        };
        static const int bits[] = {16, 16, 64, 64, 32, 64};
        if (typesize != bits[dattype - 3]) throw std::runtime_error(size_messages[dattype - 3]);
        const std::size_t s = static_cast<std::size_t>(bits[dattype - 3] / 8);
        // With this held, each decode below stays inside the buffer. An empty block passes and
        // leaves no samples; get_data reports that later.
        if (datstr.size() % s != 0)
            throw std::runtime_error("length of buffer is not a multiple of size of datatype");
        for (std::size_t k = 0; k * s < datstr.size(); ++k) {
            const char* at = datstr.data() + k * s;
            double v = 0;
            switch (dattype) {
                case 3: v = decode<std::uint16_t>(at); break;
                case 4: v = decode<std::int16_t>(at); break;
                case 5: v = decode<std::uint64_t>(at); break;
                case 6: v = decode<std::int64_t>(at); break;
                case 7: v = decode<float>(at); break;
                default: v = decode<double>(at); break;
            }
            // Applied for transformation 0 as well, where adding an offset of 0.0 turns a stored
            // -0.0 into 0.0. 64-bit integers beyond 2^53 may already have been rounded by the
            // conversion to double.
            datmes_.push_back(v * factor + offset);
        }
    }

    // Construction does not read this field, so a file can load and still fail here; the same
    // holds for the names, units and time offset below.
    double get_dt() const { return std::stod(field("sampl marker", 2)); }
    std::string get_temp_unit() const { return field("sampl marker", 5); }
    std::string get_name() const { return field("ename marker", 6); }
    std::string get_unit() const { return field("punit marker", 7); }
    double get_time_offset() const { return std::stod(field("minma marker", 11)); }
    int get_type_code() const { return std::stoi(field("datyp marker", 4)); }
    int get_type_bits() const { return std::stoi(field("datyp marker", 5)); }
    std::vector<double> get_time() const {
        // The interval is read before the offset, so its failure wins when both are bad; both are
        // read even when there are no samples.
        const double dt = get_dt();
        const double timoff = get_time_offset();
        std::vector<double> timearr;
        for (std::size_t t = 0; t < datmes_.size(); ++t)
            timearr.push_back(static_cast<double>(t) * dt + timoff);
        return timearr;
    }
    const std::vector<double>& get_data() const {
        if (datmes_.empty()) throw std::runtime_error("datmes_.size() > 0");
        return datmes_;
    }
    const std::vector<double>& samples() const { return datmes_; }
    const std::string& content(const std::string& name) const { return contents_.at(name); }
    const std::vector<std::string>& fields(const std::string& name) const { return fields_.at(name); }

    // The table write_data makes, built with snprintf; the same failures,
    // in the same order, before anything is written.
    std::string table(int precision, int width) const {
        // Called only for its exception when there are no samples, which comes before any failure
        // of the fields read next.
        get_data();
        const std::string name = get_name(), temp_unit = get_temp_unit(), unit = get_unit();
        const double dt = get_dt(), timoff = get_time_offset();
        std::string out;
        // A positive width right-aligns the cells with no separator; otherwise nothing is padded
        // and ',' separates the cells, except for ';' between the two units.
        const bool padded = width > 0;
        auto text = [&](const std::string& t) {
            if (padded && t.size() < static_cast<std::size_t>(width))
                out.append(static_cast<std::size_t>(width) - t.size(), ' ');
            out += t;
        };
        auto number = [&](double x) {
            // Wide enough for the widest cell asked for (1000) and the
            // longest number (the largest doubles with 40 decimals).
            char buf[1536];
            // printf takes a negative precision as if none were given, so -1 prints six decimals.
            const int n = padded ? std::snprintf(buf, sizeof buf, "%*.*f", width, precision, x)
                                 : std::snprintf(buf, sizeof buf, "%.*f", precision, x);
            // snprintf returns the length it wanted to write, so a result of the buffer's size or
            // more means the text was cut.
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) throw std::length_error("cell too wide");
            out.append(buf, static_cast<std::size_t>(n));
        };
        text("Time");
        if (!padded) out += ',';
        text(name);
        out += '\n';
        text(temp_unit);
        if (!padded) out += ';';
        text(unit);
        out += '\n';
        for (std::size_t k = 0; k < datmes_.size(); ++k) {
            number(static_cast<double>(k) * dt + timoff);
            if (!padded) out += ',';
            number(datmes_[k]);
            out += '\n';
        }
        return out;
    }

private:
    template <class T>
    static double decode(const char* at) {
        T v;
        // Copying avoids a misaligned read, as samples start wherever the header ends; the bytes
        // are taken in the host's order.
        std::memcpy(&v, at, sizeof v);
        return static_cast<double>(v);
    }

    std::string field(const std::string& name, std::size_t position) const {
        const std::vector<std::string>& f = fields_.at(name);
        // A field that is present but empty is returned as such; only a position past the list
        // fails, as in "field 4 of key |CP is missing".
        if (position >= f.size()) {
            std::string code;
            for (const auto& [n, c] : marker_table())
                if (n == name) code = c;
            throw std::runtime_error("field " + std::to_string(position) + " of key " + code +
                                     " is missing");
        }
        return f[position];
    }

    std::string raw_;
    // Both maps have an entry for every name in marker_table, also for keys the file lacks, so
    // at() throws only for other names.
    std::map<std::string, std::string> contents_;
    std::map<std::string, std::vector<std::string>> fields_;
    std::vector<double> datmes_;
};

}  // namespace reference
