// The output file: blocks written by a second thread, and chunks made by two
// threads that take turns at writing. Whatever the threads do, the file must
// hold the bytes in the order they were made, and a failure must come back.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_file.hpp"

namespace {

using marlox_detail::output_file;
using marlox_detail::text_block;

std::string temp_path(const std::string& name) {
    // ctest runs the cases as processes of their own, side by side.
    return (std::filesystem::temp_directory_path() /
            ("marlox_output_test_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Item i's line: its number and a run of letters whose length varies, some
// far longer than a block, so chunks are of very different sizes.
std::string item(std::size_t i) {
    const std::size_t len = i % 997 == 0 ? (std::size_t{5} << 20) + i : i % 61;
    return std::to_string(i) + ":" + std::string(len, static_cast<char>('a' + i % 26)) + "\n";
}

void append(text_block& block, const std::string& text) {
    char* p = block.room(text.size());
    text.copy(p, text.size());
    block.commit(p + text.size());
}

void fill_items(const void*, std::size_t first, std::size_t last, text_block& block) {
    for (std::size_t i = first; i < last; ++i) append(block, item(i));
}

std::string expected(const std::string& head, std::size_t count) {
    std::string s = head;
    for (std::size_t i = 0; i < count; ++i) s += item(i);
    return s;
}

struct chunk_case {
    std::size_t count;
    std::size_t chunk;
};

class chunks_test : public testing::TestWithParam<chunk_case> {};

TEST_P(chunks_test, arrive_in_order_after_what_was_committed_before) {
    const auto [count, chunk] = GetParam();
    const std::string path = temp_path("chunks");
    {
        output_file out(path);
        char* p = out.room(5);
        std::string("head\n").copy(p, 5);
        out.commit(p + 5);
        out.write_chunks(count, chunk, fill_items, nullptr);
        p = out.room(5);
        std::string("tail\n").copy(p, 5);
        out.commit(p + 5);
        out.close();
    }
    EXPECT_TRUE(contents(path) == expected("head\n", count) + "tail\n");
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(output_test, chunks_test,
                         testing::Values(chunk_case{0, 10}, chunk_case{1, 10}, chunk_case{10, 10},
                                         chunk_case{11, 10}, chunk_case{3000, 7}, chunk_case{3000, 1000},
                                         chunk_case{2995, 999}, chunk_case{500, 0}));

TEST(output_test, chunks_on_a_single_core_give_the_same_file) {
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::string path = temp_path("one_core");
    {
        output_file out(path);
        out.write_chunks(4000, 13, fill_items, nullptr);
        out.close();
    }
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_TRUE(contents(path) == expected("", 4000));
    std::filesystem::remove(path);
}

// Fails in the chunk holding item `failing`: an even chunk is the calling
// thread's, an odd one the helper's.
void fill_failing(const void* context, std::size_t first, std::size_t last, text_block& block) {
    const std::size_t failing = *static_cast<const std::size_t*>(context);
    if (failing >= first && failing < last) throw std::runtime_error("chunk failed");
    fill_items(nullptr, first, last, block);
}

TEST(output_test, a_failing_chunk_ends_the_run_with_its_exception) {
    for (std::size_t failing : {0, 10, 25, 59}) {
        output_file out(temp_path("failing"));
        EXPECT_THROW(
            {
                try {
                    out.write_chunks(60, 10, fill_failing, &failing);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "chunk failed");
                    throw;
                }
            },
            std::runtime_error)
            << "failing item " << failing;
    }
    std::filesystem::remove(temp_path("failing"));
}

// The bytes the file's blocks take on disk.
std::uint64_t disk_bytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

TEST(output_test, a_table_that_fails_gives_its_reserved_blocks_back) {
    // 64 MiB reserved for a table that fails in its third chunk, and one
    // that ends, closed, short of its reservation: what stays on disk is
    // what was written, whether the failure came from the table or the
    // close was reached.
    constexpr std::uint64_t reserved = std::uint64_t{64} << 20;
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failed" : "closed short");
        const std::string path = temp_path("reserved");
        {
            output_file out(path);
            out.expect(reserved);
            if (disk_bytes(path) < reserved) GTEST_SKIP() << "the file system reserves no blocks";
            std::size_t failing = fails ? 25 : 1000;
            if (fails)
                EXPECT_THROW(out.write_chunks(60, 10, fill_failing, &failing), std::runtime_error);
            else
                out.write_chunks(60, 10, fill_failing, &failing);
            if (!fails) out.close();
        }
        const std::uint64_t size = std::filesystem::file_size(path);
        EXPECT_LT(disk_bytes(path), size + (std::uint64_t{1} << 20)) << size << " bytes written";
        std::filesystem::remove(path);
    }
}

TEST(output_test, a_full_disk_is_reported_for_blocks_and_for_chunks) {
    {
        output_file out("/dev/full");
        EXPECT_THROW(
            {
                try {
                    out.write_chunks(3000, 100, fill_items, nullptr);
                } catch (const marlox_write_error& e) {
                    EXPECT_EQ(e.error_number(), ENOSPC);
                    EXPECT_STREQ(e.what(), "cannot write '/dev/full': No space left on device");
                    throw;
                }
            },
            marlox_write_error);
    }
    // Blocks of 4 MiB: the second thread's failure comes back from a later
    // room() or from close().
    output_file out("/dev/full");
    EXPECT_THROW(
        {
            for (std::size_t i = 0; i < 30000; ++i) {
                const std::string text = item(i);
                char* p = out.room(text.size());
                text.copy(p, text.size());
                out.commit(p + text.size());
            }
            out.close();
        },
        marlox_write_error);
}

TEST(output_test, blocks_of_a_big_table_arrive_in_order) {
    const std::string path = temp_path("blocks");
    {
        output_file out(path);
        for (std::size_t i = 0; i < 20000; ++i) {
            const std::string text = item(i);
            char* p = out.room(text.size());
            text.copy(p, text.size());
            out.commit(p + text.size());
        }
        out.close();
    }
    EXPECT_TRUE(contents(path) == expected("", 20000));
    std::filesystem::remove(path);
}

// Chunks with a side text for another destination: item i's line goes to the
// file, its mirror image to the side, and put collects the sides in one
// string, which must come out in item order just as the file does. `stop_at`
// makes put fail at that item's chunk.
struct sides {
    std::string collected;
    std::size_t stop_at = static_cast<std::size_t>(-1);
};

std::string side_of(std::size_t i) { return "<" + std::to_string(i) + std::string(i % 7, '-') + ">\n"; }

void fill_with_side(const void*, std::size_t first, std::size_t last, text_block& block, text_block& side) {
    fill_items(nullptr, first, last, block);
    for (std::size_t i = first; i < last; ++i) append(side, side_of(i));
}

void collect_side(const void* context, const text_block& side) {
    // put runs in its chunk's turn only: no two at once.
    auto& s = *const_cast<sides*>(static_cast<const sides*>(context));
    s.collected.append(reinterpret_cast<const char*>(side.data()), side.size());
    if (s.collected.find("<" + std::to_string(s.stop_at) + "-") != std::string::npos ||
        s.collected.find("<" + std::to_string(s.stop_at) + ">") != std::string::npos)
        throw std::runtime_error("put failed");
}

struct side_case {
    std::size_t count;
    std::size_t chunk;
    unsigned threads;
};

class side_chunks_test : public testing::TestWithParam<side_case> {};

TEST_P(side_chunks_test, file_and_side_texts_both_arrive_in_order) {
    const auto [count, chunk, threads] = GetParam();
    const std::string path = temp_path("side_chunks");
    sides s;
    std::vector<text_block> blocks(2 * threads);
    if (threads > 1) blocks[1].reserve(16);  // reserved blocks grow when they must
    {
        output_file out(path);
        char* p = out.room(5);
        std::string("head\n").copy(p, 5);
        out.commit(p + 5);
        out.write_chunks(count, chunk, fill_with_side, collect_side, &s, blocks.data(), threads);
        out.close();
    }
    std::string want_side;
    for (std::size_t i = 0; i < count; ++i) want_side += side_of(i);
    EXPECT_TRUE(contents(path) == expected("head\n", count));
    EXPECT_TRUE(s.collected == want_side);
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(output_test, side_chunks_test,
                         testing::Values(side_case{0, 10, 3}, side_case{1, 10, 4}, side_case{10, 10, 1},
                                         side_case{3000, 7, 1}, side_case{3000, 7, 2}, side_case{3000, 7, 3},
                                         side_case{3000, 7, 4}, side_case{2995, 999, 4},
                                         side_case{25, 10, 8}));

TEST(output_test, a_failing_side_writer_ends_the_run_with_its_exception) {
    for (std::size_t stop_at : {0, 15, 59}) {
        sides s;
        s.stop_at = stop_at;
        std::vector<text_block> blocks(6);
        output_file out(temp_path("failing_side"));
        EXPECT_THROW(out.write_chunks(60, 10, fill_with_side, collect_side, &s, blocks.data(), 3),
                     std::runtime_error)
            << "failing at item " << stop_at;
        // Nothing after the failing chunk was put.
        EXPECT_EQ(s.collected.find("<" + std::to_string(stop_at / 10 * 10 + 10) + "-"), std::string::npos);
    }
    std::filesystem::remove(temp_path("failing_side"));
}

TEST(output_test, a_reserved_text_block_keeps_its_text) {
    text_block b;
    append(b, "abc");
    b.reserve(1 << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc");
    const char* room = b.room(1 << 19);
    b.reserve(10);  // smaller than it has: nothing moves
    EXPECT_EQ(b.room(1 << 19), room);
}

}  // namespace
