#include "table_text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "worker_pool.hpp"  // threads_for

namespace marlox_detail {

void write_table_chunks(output_file& fout, std::size_t count, int width,
                        output_file::chunk_filler fill, const void* context) {
    const std::size_t chunks = (count + chunk_lines - 1) / chunk_lines;
    unsigned threads = threads_for(chunks);
    // The text of a chunk of the programs' table (25-wide cells) fits a
    // text block's first 4 MiB; wider ones grow it later, as one thread's
    // would. A block and a side block (unused) per thread.
    const std::size_t chunk_bytes = std::max<std::size_t>(
        std::size_t{4} << 20, chunk_lines * (2 * static_cast<std::size_t>(std::clamp(width, 0, 25)) + 2));
    // Padded cells are at least `width` wide, so the lines take at least
    // that much: the file's blocks for it are reserved before the first.
    if (width > 0) {
        const std::uint64_t line = 2 * static_cast<std::uint64_t>(width) + 1;
        if (count <= std::numeric_limits<std::uint64_t>::max() / line) fout.expect(count * line);
    }
    std::vector<text_block> blocks;
    for (; threads > 1; --threads) {
        try {
            blocks.resize(2 * threads);
            for (std::size_t b = 0; b < blocks.size(); b += 2) blocks[b].reserve(chunk_bytes);
            break;
        } catch (const std::bad_alloc&) {
            blocks.clear();
        }
    }
    if (blocks.empty()) blocks.resize(2);
    struct plain {
        output_file::chunk_filler fill;
        const void* context;
    };
    const plain p{fill, context};
    fout.write_chunks(
        count, chunk_lines,
        [](const void* c, std::size_t first, std::size_t last, text_block& block, text_block&) {
            const plain& q = *static_cast<const plain*>(c);
            q.fill(q.context, first, last, block);
        },
        nullptr, &p, blocks.data(), threads);
}

}  // namespace marlox_detail
