// The summary of the bounded reader against the loading reader's: from the
// keys alone (the places of the keys, a few fields, the last byte), and with
// the value range streamed, also where NaN samples and the extremes lie
// across the pieces it is decoded in; and the places it keeps, with their
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <marlox/bounded.hpp>
#include <marlox/marlox.hpp>
#include <marlox/summary.hpp>
#include "raw_builder.hpp"

namespace {

std::string json_of(const marlox_info::summary& s) {
    std::string out;
    marlox_info::append_json(out, s);
    return out;
}

std::string text_of(const marlox_info::summary& s) {
    std::string out;
    marlox_info::append_text(out, s);
    return out;
}

std::string doubles(const std::vector<double>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

raw::channel float64_channel(const std::vector<double>& v) {
    raw::channel ch;
    ch.cp = raw::cp({"8", "64"});
    ch.cs = raw::cs(doubles(v));
    return ch;
}

const double nan = std::numeric_limits<double>::quiet_NaN();

class summary_test : public ::testing::Test {
protected:
    // Both summaries of the file, the bounded one without and with its range.
    void expect_same_summary(const std::string& bytes) {
        const std::string path = tmp.write("in.raw", bytes);
        const marlox loaded(path);
        const marlox_info::summary want = marlox_info::describe(path, loaded);
        for (const std::size_t block : {std::size_t{3}, std::size_t{7}, marlox_bounded::default_block_bytes}) {
            SCOPED_TRACE("blocks of " + std::to_string(block));
            const marlox_bounded b(path, block);
            marlox_info::summary got = marlox_info::describe(path, b);
            EXPECT_FALSE(got.minimum || got.maximum);
            marlox_info::summary keys_only = want;
            keys_only.minimum.reset();
            keys_only.maximum.reset();
            EXPECT_EQ(json_of(got), json_of(keys_only));
            marlox_info::add_value_range(got, b);
            EXPECT_EQ(json_of(got), json_of(want));
            EXPECT_EQ(text_of(got), text_of(want));
            // Both forms write every NaN alike: its payload is in the bits.
            ASSERT_EQ(got.minimum.has_value(), want.minimum.has_value());
            if (got.minimum) {
                EXPECT_EQ(std::memcmp(&*got.minimum, &*want.minimum, sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(&*got.maximum, &*want.maximum, sizeof(double)), 0);
            }
        }
    }

    raw::temp_dir tmp;
};

TEST_F(summary_test, agrees_on_where_the_keys_lie) {
    // The start time and the comment where they belong, missing, unreadable,
    // inside the data key and inside the sample block; the data key's length
    // field true, too large (a file cut short) and not a number; trailing bytes.
    raw::channel whole;
    whole.cs = raw::cs(raw::pack<std::int16_t>({1, -2, 3, 4}));
    expect_same_summary(whole.bytes());

    raw::channel no_start = whole;
    no_start.nt.clear();
    expect_same_summary(no_start.bytes());

    raw::channel unreadable = whole;
    unreadable.nt = raw::framed("NT", "1", {"31", "2", "2024", "10", "30", "12.5"});
    expect_same_summary(unreadable.bytes());

    raw::channel in_block = no_start;
    in_block.cs = raw::cs("|NT,1,20,15,3,2024,10,30,12.5;" + std::string(2, ' '));
    expect_same_summary(in_block.bytes());

    raw::channel in_data_key = no_start;
    in_data_key.cs = raw::key("CS", {"1", "|NT", "1", raw::pack<std::int16_t>({5, 6})});
    expect_same_summary(in_data_key.bytes());

    raw::channel no_comment = whole;
    no_comment.cn = raw::framed("CN", "1", {"0", "0", "0", "9", "Voltage_1"});
    expect_same_summary(no_comment.bytes());

    const std::string w = whole.bytes();
    expect_same_summary(w.substr(0, w.size() - 3) + ";");  // cut short by two bytes
    expect_same_summary(w + "\r\n");                       // bytes after the closing ";"
    raw::channel length_text = whole;
    length_text.cs = raw::key("CS", {"1", "many", "1", raw::pack<std::int16_t>({7, 8})});
    expect_same_summary(length_text.bytes());
}

TEST_F(summary_test, streams_the_value_range_across_its_pieces) {
    // Pieces of 16384 samples: NaN before and across the first edge, the
    // extremes in later pieces, all NaN (the first sample's payload), -0.0
    // against 0.0 (the first one met stays).
    std::vector<double> v(40000, 1.0);
    for (std::size_t i = 0; i < 20000; ++i) v[i] = nan;
    v[39999] = -5.0;
    v[32768] = 7.5;
    expect_same_summary(float64_channel(v).bytes());

    std::vector<double> all_nan(17000, nan);
    std::uint64_t payload = 0x7FF8000000000123;
    std::memcpy(&all_nan[0], &payload, sizeof payload);
    expect_same_summary(float64_channel(all_nan).bytes());

    std::vector<double> zeros(20000, 0.0);
    zeros[0] = -0.0;
    zeros[16384] = 0.0;
    expect_same_summary(float64_channel(zeros).bytes());

    expect_same_summary(float64_channel({}).bytes());  // no samples: no range at all
}

TEST_F(summary_test, keeps_the_places_of_the_keys) {
    raw::channel ch;
    ch.cs = raw::cs(raw::pack<std::int16_t>({1, 2}));
    const std::string bytes = ch.bytes();
    const std::string path = tmp.write("in.raw", bytes);
    const marlox_bounded b(path);

    EXPECT_EQ(b.key_position("|NT"), bytes.find("|NT"));
    EXPECT_EQ(b.key_position("|CS"), bytes.find("|CS"));
    EXPECT_EQ(b.key_field("|NT", 4), "2024");
    EXPECT_EQ(b.key_field("|CN", 8), "test channel");
    EXPECT_EQ(b.key_field("|CS", 1), std::to_string(2 + 4));
    EXPECT_EQ(b.key_field("|NT", 8), std::nullopt);  // |NT has fields 0 to 7
    const marlox_bounded::byte_range block = b.sample_block();
    EXPECT_EQ(block.begin, bytes.size() - 5);
    EXPECT_EQ(block.end, bytes.size() - 1);
    EXPECT_EQ(b.file_size(), bytes.size());
    EXPECT_EQ(b.last_byte(), ';');

    raw::channel no_start = ch;
    no_start.nt.clear();
    const marlox_bounded without(tmp.write("no_nt.raw", no_start.bytes()));
    EXPECT_EQ(without.key_position("|NT"), std::nullopt);
    EXPECT_EQ(without.key_field("|NT", 2), std::nullopt);

    // What is not kept is refused, not guessed: the data key's sample block,
    // header fields past the eleventh, codes of no key.
    EXPECT_THROW(b.field_range("|CS", 3), std::out_of_range);
    EXPECT_THROW(b.field_range("|Cb", marlox_bounded::kept_header_fields), std::out_of_range);
    EXPECT_NO_THROW(b.field_range("|Cb", marlox_bounded::kept_header_fields - 1));
    EXPECT_THROW(b.key_position("|XX"), std::invalid_argument);
}

}  // namespace
