// marloxio._stream: recordings as an Arrow C stream (the Arrow C data and
// stream interfaces, a stable ABI of three C structs), so that polars,
// DuckDB, pyarrow and anything else that takes `__arrow_c_stream__` reads
// them in place, with or without pyarrow installed.
//
// Plan(pieces, batch_rows, datetime, threads) holds what a scan reads, worked out by
// marloxio._scan from the keys alone: per piece the file, the exact range of
// sample indices, the texts of its label columns and the numbers of its time
// axis. plan.schema(columns) gives an "arrow_schema" capsule, and
// plan.stream(columns) a new "arrow_array_stream" capsule on every call.
// Columns, in this order, as asked for: file, channel, unit (dictionary of
// int8 indices over UTF-8 strings: a batch holds the labels of at most 127
// pieces), time, value (float64), datetime (timestamp in ns, without a
// zone; only when the plan has it).
//
// A stream makes record batches of at most batch_rows rows, each from
// consecutive pieces: the time axis as the reader computes it
// (fill_sample_times, i * dt + offset), the values by the bounded reader
// straight from the file (positioned reads of the range alone). With
// threads > 1 it fills up to that many batches ahead, side by side on as
// many threads of its own, and hands them out in order; with 1, each batch
// is filled in get_next. It holds at most `threads` batches; nothing of a
// batch stays with it once handed out, and a file is open only while a
// thread reads its piece. Opened, a file must still hold the recording
// planned (the same summary from its keys), else the stream fails "the file
// changed since it was opened", and so must its identity (device, inode,
// size, times) before it is opened and after each range is read. A failure
// (the file and the reason) comes after every batch before it and ends the
// stream. The stream never touches the interpreter: consumers may read it
// from any thread without the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <marlox/bounded.hpp>  // marlox_bounded: positioned reads of any range
#include <marlox/summary.hpp>  // marlox_info::describe, append_json: the recording planned
#include "raw_format.hpp"      // fill_sample_times

// The Arrow C data interface and C stream interface, as the Arrow project
// defines them (guarded, as every copy of them is).
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_NULLABLE 2
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
#endif
}

namespace {

// ---------------------------------------------------------------------------
// The plan

enum column : unsigned { col_file, col_channel, col_unit, col_time, col_value, col_datetime, column_count };

// The label columns' dictionary indices: one byte a row (of the 28 bytes a
// row with int32 indices takes, 12 were the labels'; filling and faulting in
// fewer bytes is what the batches cost). A batch takes rows of at most
// most_pieces pieces, so its dictionaries never hold more entries.
using label_index = std::int8_t;
constexpr const char* label_index_format = "c";
constexpr std::size_t most_pieces = 127;
constexpr const char* column_names[column_count] = {"file", "channel", "unit", "time", "value", "datetime"};

struct piece {
    std::string path;          // as the system takes it
    std::string shown;         // as messages name it (UTF-8)
    std::string summary_json;  // the keys' summary when planned
    std::string label[3];      // file, channel, unit (UTF-8)
    std::uint64_t first = 0, stop = 0;
    double dt = 0, offset = 0;
    std::int64_t start_ns = 0;     // the start time, ns since 1970 (datetime only)
    double ns_per_unit = 0;        // ns per unit of the time axis (datetime only)
    // The file's identity when planned (device, inode, size, modification
    // and change time in ns): a file rewritten since, also with the same
    // keys and size, is not read as the recording planned.
    bool has_identity = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
};

// Whether the file at the piece's path is still the one planned.
bool same_file(const piece& pc) {
    if (!pc.has_identity) return true;
    struct stat st {};
    if (::stat(pc.path.c_str(), &st) != 0) return false;
    const long long m = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const long long c = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return static_cast<unsigned long long>(st.st_dev) == pc.dev && static_cast<unsigned long long>(st.st_ino) == pc.ino &&
           static_cast<unsigned long long>(st.st_size) == pc.size && m == pc.mtime_ns && c == pc.ctime_ns;
}

struct plan {
    std::vector<piece> pieces;
    std::size_t batch_rows = 1;
    bool datetime = false;
    unsigned threads = 1;  // the batches a stream fills at once (and holds at most)
};

// ---------------------------------------------------------------------------
// Nodes: the private data of an ArrowSchema or ArrowArray, which owns the
// struct's children and dictionary (separately allocated structs of the same
// kind) and whatever the struct points into.

// Releases a separately allocated struct by its own callback, then frees it.
template <class T>
void drop(T* s) {
    if (s->release) s->release(s);
    delete s;
}

// The release callback of a struct whose private data is a Node.
template <class Node, class T>
void release_node(T* s) {
    if (!s || !s->release) return;
    auto* node = static_cast<Node*>(s->private_data);
    for (T* c : node->children) drop(c);
    if (node->dictionary) drop(node->dictionary);
    delete node;
    s->release = nullptr;
}

// Hands `node` to `out`: its children, dictionary and release callback.
template <class Node, class T>
void attach(T* out, std::unique_ptr<Node> node) {
    out->n_children = static_cast<std::int64_t>(node->children.size());
    out->children = node->children.empty() ? nullptr : node->children.data();
    out->dictionary = node->dictionary;
    out->release = release_node<Node, T>;
    out->private_data = node.release();
}

// ---------------------------------------------------------------------------
// Schemas: each node owns its texts and its children, released with it.

struct schema_node {
    std::string format, name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// Fills `out` (a struct of the caller's) with a node of its own.
void fill_schema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags,
                 std::vector<ArrowSchema*> children = {}, ArrowSchema* dictionary = nullptr) {
    auto node = std::make_unique<schema_node>();
    node->format = std::move(format);
    node->name = std::move(name);
    node->children = std::move(children);
    node->dictionary = dictionary;
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    attach(out, std::move(node));
}

// A new, separately allocated struct (children may be moved out and
// released on their own).
ArrowSchema* new_schema() { return new ArrowSchema{}; }

void make_schema(ArrowSchema* out, unsigned mask) {
    std::vector<ArrowSchema*> children;
    try {
        for (unsigned c = 0; c < column_count; ++c) {
            if (!(mask & (1u << c))) continue;
            ArrowSchema* child = new_schema();
            children.push_back(child);
            if (c <= col_unit) {
                ArrowSchema* dict = new_schema();
                try {
                    fill_schema(dict, "u", "", ARROW_FLAG_NULLABLE);
                    fill_schema(child, label_index_format, column_names[c], ARROW_FLAG_NULLABLE, {}, dict);
                } catch (...) {
                    drop(dict);
                    throw;
                }
            } else {
                fill_schema(child, c == col_datetime ? "tsn:" : "g", column_names[c], ARROW_FLAG_NULLABLE);
            }
        }
        fill_schema(out, "+s", "", 0, children);
    } catch (...) {
        for (ArrowSchema* c : children) drop(c);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Arrays: every array of a batch shares the batch's memory; each releases
// its own struct, children and share, so consumers may move any of them out.

// Big blocks let go of are given back to the system on a thread of the
// module's own: unmapping the pages of a consumer's batches (0.14-0.18 s for
// the 100 M rows a polars DataFrame held, as much as a tenth of reading them)
// is then no part of the drop that lets go of them, as with the allocators
// that purge in the background. Never destroyed: its thread waits on it
// until the process ends. A child of fork() has no such thread, and starts
// none (a thread made in a child of a process with threads is trouble for
// some tools): it frees in place.
constexpr std::align_val_t block_alignment{64};
constexpr std::size_t freed_later_bytes = std::size_t{128} << 10;  // what malloc maps on its own

struct reaper {
    std::mutex lock;
    std::condition_variable work;
    std::vector<void*> pending;
    bool started = false;
    bool forked = false;  // a child of fork(): no thread, blocks freed in place
};

reaper& the_reaper() {
    static reaper* const r = [] {
        auto* made = new reaper;
        ::pthread_atfork([] { the_reaper().lock.lock(); }, [] { the_reaper().lock.unlock(); },
                         [] {
                             reaper& q = the_reaper();
                             q.pending.clear();  // the parent's thread frees them there
                             q.started = false;
                             q.forked = true;
                             q.lock.unlock();
                         });
        return made;
    }();
    return *r;
}

void reap() {
    ::pthread_setname_np(::pthread_self(), "marloxio-free");
    reaper& r = the_reaper();
    std::vector<void*> freeing;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(r.lock);
            while (r.pending.empty()) r.work.wait(hold);
            freeing.swap(r.pending);
        }
        for (void* p : freeing) ::operator delete(p, block_alignment);
        freeing.clear();
    }
}

void free_block(void* p, std::size_t bytes) noexcept {
    if (bytes >= freed_later_bytes) {
        reaper& r = the_reaper();
        bool queued = false;
        {
            const std::lock_guard<std::mutex> hold(r.lock);
            if (!r.started && !r.forked) {
                try {
                    std::thread(reap).detach();
                    r.started = true;
                } catch (const std::system_error&) {
                }
            }
            if (r.started) {
                try {
                    r.pending.push_back(p);
                    queued = true;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        if (queued) {
            r.work.notify_one();
            return;
        }
    }
    ::operator delete(p, block_alignment);
}

// The blocks of a stream's batches: a batch released gives its blocks back,
// and the next batches take them again, so that a consumer that lets go of
// each batch once read (DuckDB, a pyarrow reader) has the stream fill the
// same pages over and over instead of having fresh ones faulted in, cleared
// and unmapped again for every batch. It keeps at most `keep` bytes; shared
// by the stream and its batches, whichever goes last.
class block_pool {
public:
    explicit block_pool(std::size_t keep) : keep_(keep) {}
    ~block_pool() {
        for (const held& b : free_) release(b.p, b.bytes);
    }
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

    // A block of at least `bytes` (its size in `got`), not initialised: the
    // one given back last that fits (the likeliest to be in a cache still),
    // but not one of twice the size or more (an index block takes no block
    // of a double column, nor the last, short batch a whole one).
    void* take(std::size_t bytes, std::size_t& got) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (std::size_t k = free_.size(); k-- > 0;) {
                if (free_[k].bytes < bytes || free_[k].bytes / 2 >= bytes) continue;
                const held b = free_[k];
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
                kept_ -= b.bytes;
                got = b.bytes;
                return b.p;
            }
        }
        got = bytes;
        return ::operator new(bytes, block_alignment);
    }

    void give(void* p, std::size_t bytes) noexcept {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (kept_ + bytes <= keep_) {
                try {
                    free_.push_back({p, bytes});
                    kept_ += bytes;
                    return;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        release(p, bytes);
    }

private:
    static void release(void* p, std::size_t bytes) noexcept { free_block(p, bytes); }
    struct held {
        void* p;
        std::size_t bytes;
    };
    std::mutex lock_;
    std::vector<held> free_;
    std::size_t kept_ = 0;
    const std::size_t keep_;
};

// An array of n elements from the pool, given back when let go of.
template <class T>
struct raw_block {
    std::shared_ptr<block_pool> pool;
    T* p = nullptr;  // not initialised: every element is written
    std::size_t bytes = 0;

    raw_block() = default;
    raw_block(const raw_block&) = delete;
    raw_block& operator=(const raw_block&) = delete;
    ~raw_block() {
        if (p) pool->give(p, bytes);
    }
    void reset(const std::shared_ptr<block_pool>& from, std::size_t n) {
        if (!n) return;
        pool = from;
        p = static_cast<T*>(pool->take(n * sizeof(T), bytes));
    }
    T* get() const noexcept { return p; }
};

struct batch_memory {
    std::size_t rows = 0;
    raw_block<label_index> index[3];  // file, channel, unit
    std::vector<std::int32_t> offsets[3];
    std::string chars[3];
    std::size_t words[3] = {0, 0, 0};  // dictionary entries
    std::unordered_map<std::string, label_index> seen[3];
    raw_block<double> time, value;
    raw_block<std::int64_t> datetime;
};

struct array_node {
    std::shared_ptr<const batch_memory> memory;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
};

void fill_array(ArrowArray* out, std::shared_ptr<const batch_memory> memory, std::int64_t length,
                std::vector<const void*> buffers, std::vector<ArrowArray*> children = {},
                ArrowArray* dictionary = nullptr) {
    auto node = std::make_unique<array_node>();
    node->memory = std::move(memory);
    for (std::size_t k = 0; k < buffers.size(); ++k) node->buffers[k] = buffers[k];
    node->children = std::move(children);
    node->dictionary = dictionary;
    out->length = length;
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(buffers.size());
    out->buffers = node->buffers;
    attach(out, std::move(node));
}

// Where an empty buffer points: consumers may not be given null for data.
const std::int64_t empty_buffer[1] = {0};

const void* data_or_empty(const void* p) { return p ? p : empty_buffer; }

void make_batch(ArrowArray* out, const std::shared_ptr<const batch_memory>& m, unsigned mask) {
    const auto rows = static_cast<std::int64_t>(m->rows);
    std::vector<ArrowArray*> children;
    try {
        for (unsigned c = 0; c < column_count; ++c) {
            if (!(mask & (1u << c))) continue;
            ArrowArray* child = new ArrowArray{};
            children.push_back(child);
            if (c <= col_unit) {
                ArrowArray* dict = new ArrowArray{};
                try {
                    fill_array(dict, m, static_cast<std::int64_t>(m->words[c]),
                               {nullptr, m->offsets[c].data(), data_or_empty(m->chars[c].data())});
                    fill_array(child, m, rows, {nullptr, data_or_empty(m->index[c].get())}, {}, dict);
                } catch (...) {
                    drop(dict);
                    throw;
                }
            } else {
                const void* data = c == col_time    ? static_cast<const void*>(m->time.get())
                                   : c == col_value ? static_cast<const void*>(m->value.get())
                                                    : static_cast<const void*>(m->datetime.get());
                fill_array(child, m, rows, {nullptr, data_or_empty(data)});
            }
        }
        fill_array(out, m, rows, {nullptr}, children);
    } catch (...) {
        for (ArrowArray* c : children) drop(c);
        throw;
    }
}

// ---------------------------------------------------------------------------
// The stream
//
// The batches of a stream are claimed in order, each a run of consecutive
// rows of the plan (claim), and filled either in get_next itself (one
// thread: exactly one batch at a time) or ahead by the stream's own worker
// threads, each filling a batch of its own side by side. A batch is held by
// the stream from its claim until get_next hands it out, and at most
// `ahead` are claimed and not yet handed out: the stream holds at most that
// many batches at once (slots), and the memory of as many released ones for
// reuse (block_pool). get_next hands them out in their order,
// waiting for the next one when it is not filled yet; a batch that failed is
// handed out as the stream's failure, after every batch before it, and ends
// the stream. Releasing the stream stops the workers (between the pieces
// they read), joins them and frees whatever they had filled.

struct segment {
    std::size_t k;         // the piece
    std::uint64_t first;   // its first sample in the batch
    std::size_t count;     // and how many
};

struct claim {
    std::size_t seq = 0;   // the batch's place in the stream
    std::size_t rows = 0;
    std::vector<segment> segments;
};

// A batch filled, or how it failed.
struct filled_batch {
    std::shared_ptr<const batch_memory> memory;
    int code = 0;  // 0, or EIO / ENOMEM with the message
    std::string error;
};

struct slot {
    bool done = false;  // filled or failed (else claimed and being filled, or free)
    filled_batch batch;
};

// The file of one piece while a thread reads it, opened when its turn comes
// and checked against the plan.
struct open_file {
    std::unique_ptr<marlox_bounded> reader;
    std::size_t k = 0;

    const marlox_bounded& of(const plan& p, std::size_t piece_index) {
        if (reader && k == piece_index) return *reader;
        reader.reset();
        const piece& pc = p.pieces[piece_index];
        if (!same_file(pc)) throw std::runtime_error("the file changed since it was opened");
        std::unique_ptr<marlox_bounded> r;
        try {
            r = std::make_unique<marlox_bounded>(pc.path, marlox_field_files);  // as the package's channels read
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the file changed since it was opened: ") + e.what());
        }
        std::string json;
        marlox_info::append_json(json, marlox_info::describe(pc.path, *r));
        if (json != pc.summary_json || r->get_sample_count() < pc.stop)
            throw std::runtime_error("the file changed since it was opened");
        reader = std::move(r);
        k = piece_index;
        return *reader;
    }
};

struct stream_state {
    std::shared_ptr<const plan> p;
    unsigned mask = 0;
    std::shared_ptr<block_pool> pool;  // the blocks of batches given back
    unsigned ahead = 1;  // the most batches claimed and not handed out; 1: filled in get_next

    std::mutex lock;                   // guards everything below
    std::condition_variable ready;     // a slot is done, or no worker is left
    std::condition_variable room;      // a batch was handed out, or the stream stops
    std::size_t at_piece = 0;          // the next row to claim: this piece ...
    std::uint64_t at = 0;              // ... and this sample of it
    std::size_t claimed = 0;           // batches claimed
    std::size_t handed = 0;            // batches handed out
    bool exhausted = false;            // every row is claimed
    bool stopping = false;             // released or failed: nothing more is claimed
    std::atomic<bool> released{false}; // the workers leave the batch they fill
    std::vector<slot> slots;           // batch seq in slots[seq % ahead]
    std::vector<std::thread> workers;  // started by the first get_next
    pid_t owner = 0;                   // the process they run in
    bool started = false;
    std::size_t running = 0;           // workers that have not returned
    std::size_t idle = 0;              // workers waiting for room
    bool consumer_waiting = false;     // get_next waits for a batch
    open_file inline_file;             // the file get_next reads itself (one thread)

    int failed = 0;     // once non-zero, get_next returns it and nothing else
    std::string error;  // get_last_error's message
};

// Claims the next batch: up to batch_rows rows from the cursor on, over as
// many pieces as they take, most_pieces at the most. False at the end of
// the plan.
bool take_claim(stream_state& s, claim& c) {
    const plan& p = *s.p;
    c.segments.clear();
    c.rows = 0;
    while (s.at_piece < p.pieces.size() && c.rows < p.batch_rows && c.segments.size() < most_pieces) {
        const piece& pc = p.pieces[s.at_piece];
        if (s.at < pc.first) s.at = pc.first;
        if (s.at >= pc.stop) {
            ++s.at_piece;
            s.at = 0;
            continue;
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(pc.stop - s.at, p.batch_rows - c.rows));
        c.segments.push_back({s.at_piece, s.at, take});
        c.rows += take;
        s.at += take;
    }
    if (c.segments.empty()) {
        s.exhausted = true;
        return false;
    }
    c.seq = s.claimed++;
    return true;
}

// The index of text in dictionary c of the batch, added when new: a batch's
// dictionaries hold each text once (pandas' categories must be unique).
label_index dictionary_entry(batch_memory& m, unsigned c, const std::string& text) {
    auto found = m.seen[c].find(text);
    if (found != m.seen[c].end()) return found->second;
    std::vector<std::int32_t>& off = m.offsets[c];
    if (off.empty()) off.push_back(0);
    m.chars[c] += text;
    if (m.chars[c].size() > 0x7fffffffu) throw std::length_error("the labels of a batch exceed 2 GiB");
    off.push_back(static_cast<std::int32_t>(m.chars[c].size()));
    const auto e = static_cast<label_index>(m.words[c]++);  // below most_pieces
    m.seen[c].emplace(text, e);
    return e;
}

// n copies of index e.
void fill_index(label_index* out, std::size_t n, label_index e) { std::memset(out, e, n); }

// Fills the rows of claim c; `reading` is the piece being read, for a
// failure's message. Stops early (returning null) once `stop` is set.
std::shared_ptr<const batch_memory> fill_claim(const plan& p, unsigned mask, const claim& c,
                                               const std::shared_ptr<block_pool>& pool, open_file& file,
                                               std::size_t& reading, const std::atomic<bool>* stop) {
    auto m = std::make_shared<batch_memory>();
    const std::size_t rows = c.rows;
    m->rows = rows;
    for (unsigned col = col_file; col <= col_unit; ++col)
        if (mask & (1u << col)) m->index[col].reset(pool, rows);
    if (mask & (1u << col_time) || mask & (1u << col_datetime)) m->time.reset(pool, rows);
    if (mask & (1u << col_value)) m->value.reset(pool, rows);
    if (mask & (1u << col_datetime)) m->datetime.reset(pool, rows);
    std::size_t at = 0;
    for (const segment& g : c.segments) {
        if (stop && stop->load(std::memory_order_relaxed)) return nullptr;
        const piece& pc = p.pieces[g.k];
        reading = g.k;
        for (unsigned col = col_file; col <= col_unit; ++col) {
            if (!(mask & (1u << col))) continue;
            fill_index(m->index[col].get() + at, g.count, dictionary_entry(*m, col, pc.label[col]));
        }
        if (m->time.get()) marlox_detail::fill_sample_times(m->time.get() + at, g.first, g.count, pc.dt, pc.offset);
        if (m->value.get()) file.of(p, g.k).read_samples(g.first, g.count, m->value.get() + at);
        if (m->datetime.get()) {
            // start + time in ns, each rounded to the nearest (ties to even),
            // as marloxio's datetime index has it; the plan checked the range.
            const double* t = m->time.get() + at;
            std::int64_t* d = m->datetime.get() + at;
            for (std::size_t i = 0; i < g.count; ++i)
                d[i] = pc.start_ns + static_cast<std::int64_t>(std::nearbyint(t[i] * pc.ns_per_unit));
        }
        at += g.count;
        // The file must have stayed the same while its samples were read.
        if (m->value.get() && !same_file(pc)) throw std::runtime_error("the file changed since it was opened");
        // A piece read to its end lets go of its file.
        if (g.first + g.count >= pc.stop && file.reader && file.k == g.k) file.reader.reset();
    }
    for (unsigned col = col_file; col <= col_unit; ++col)
        if (m->offsets[col].empty()) m->offsets[col].push_back(0);
    return m;
}

// fill_claim, its failure caught: the file's name and the reason, or "out
// of memory". The file is let go of after a failure.
filled_batch attempt(const stream_state& s, const claim& c, open_file& file, const std::atomic<bool>* stop) {
    filled_batch out;
    std::size_t reading = c.segments.front().k;
    try {
        out.memory = fill_claim(*s.p, s.mask, c, s.pool, file, reading, stop);
        return out;
    } catch (abi::__forced_unwind&) {
        file.reader.reset();
        throw;
    } catch (const std::bad_alloc&) {
        out.code = ENOMEM;
        out.error = "out of memory";
    } catch (const std::exception& e) {
        out.code = EIO;
        try {
            out.error = "'" + s.p->pieces[reading].shown + "': " + e.what();
        } catch (...) {
            out.code = ENOMEM;
            out.error.clear();
        }
    } catch (...) {
        out.code = EIO;
        out.error = "unknown failure";
    }
    out.memory.reset();
    file.reader.reset();
    return out;
}

// A worker: claims the next batch while there is room, fills it without the
// lock, puts it in its slot; returns at the end of the plan, or once the
// stream stops.
void work(stream_state& s) {
    ::pthread_setname_np(::pthread_self(), "marloxio-scan");  // as ps and top show it
    open_file file;
    claim c;
    bool room_for_claims = true;
    try {
        c.segments.reserve(most_pieces);  // take_claim allocates nothing then: nothing here throws
    } catch (const std::bad_alloc&) {
        room_for_claims = false;  // this worker leaves at once; the others, or get_next, do it
    }
    std::unique_lock<std::mutex> hold(s.lock);
    for (; room_for_claims;) {
        while (!(s.stopping || s.exhausted || s.claimed < s.handed + s.ahead)) {
            ++s.idle;
            s.room.wait(hold);
            --s.idle;
        }
        if (s.stopping || !take_claim(s, c)) break;
        slot& sl = s.slots[c.seq % s.ahead];
        hold.unlock();
        filled_batch b = attempt(s, c, file, &s.released);
        hold.lock();
        sl.batch = std::move(b);
        sl.done = true;
        if (sl.batch.code) s.stopping = true;  // nothing after a failure is handed out
        // Wake only whom it concerns: the consumer waiting for this batch,
        // the idle workers once there is nothing more to claim.
        if (s.consumer_waiting && c.seq == s.handed) s.ready.notify_one();
        if (s.stopping && s.idle) s.room.notify_all();
    }
    --s.running;
    if (s.idle) s.room.notify_all();  // the end of the plan: they leave too
    if (s.consumer_waiting) s.ready.notify_one();
    hold.unlock();
    file.reader.reset();
}

// Starts the workers, as many as `ahead` and the batches left (at least
// two, else the batches are filled in get_next). Under the lock.
void start_workers(stream_state& s) {
    s.started = true;
    if (s.ahead <= 1) return;
    const plan& p = *s.p;
    std::uint64_t rows = 0;
    for (const piece& pc : p.pieces) rows += pc.stop - pc.first;
    const std::uint64_t batches = (rows + p.batch_rows - 1) / p.batch_rows;
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(s.ahead, batches));
    if (n <= 1) {
        s.ahead = 1;
        return;
    }
    s.slots.resize(s.ahead);
    s.workers.reserve(n);
    s.owner = ::getpid();
    for (unsigned w = 0; w < n; ++w) {
        try {
            s.workers.emplace_back(work, std::ref(s));
            ++s.running;
        } catch (const std::system_error&) {
            break;  // no more threads: the ones started do it
        }
    }
    if (s.workers.empty()) {
        s.slots.clear();
        s.ahead = 1;
    }
}

// Stops the workers and waits for them (released: they leave the batch
// they fill, else they finish it). Not under the lock.
void stop_workers(stream_state& s, bool released) {
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        s.stopping = true;
        if (released) s.released = true;
    }
    s.room.notify_all();
    for (std::thread& t : s.workers)
        if (t.joinable()) t.join();
    s.workers.clear();
}

// Whether the stream's workers were started in another process: this one
// is a child of fork() (which copies no thread but the caller).
bool forked(const stream_state& s) { return !s.workers.empty() && ::getpid() != s.owner; }

stream_state& state_of(ArrowArrayStream* st) { return *static_cast<stream_state*>(st->private_data); }

int stream_get_schema(ArrowArrayStream* st, ArrowSchema* out) {
    stream_state& s = state_of(st);
    try {
        make_schema(out, s.mask);
        return 0;
    } catch (const std::exception& e) {
        s.error = e.what();
    } catch (...) {
        s.error = "unknown failure";
    }
    return ENOMEM;
}

// The stream's failure: kept, and returned by every get_next after it.
int fail(stream_state& s, filled_batch& b) {
    s.failed = b.code;
    s.error = std::move(b.error);
    return s.failed;
}

// The next batch, filled here or by the workers; null memory at the end.
// Returns 0 or the failure's code.
int next_memory(stream_state& s, filled_batch& out) {
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.started) start_workers(s);
    if (!s.workers.empty()) {
        slot& sl = s.slots[s.handed % s.ahead];
        while (!((s.handed < s.claimed && sl.done) || (s.handed == s.claimed && (s.exhausted || s.running == 0)))) {
            s.consumer_waiting = true;
            s.ready.wait(hold);
            s.consumer_waiting = false;
        }
        if (s.handed < s.claimed) {
            out = std::move(sl.batch);
            sl = slot{};
            ++s.handed;
            const bool wake = s.idle > 0;
            hold.unlock();
            if (wake) s.room.notify_one();
            return out.code;
        }
        // Every batch claimed is handed out: the end of the plan, or no
        // worker left with rows to claim (none could set itself up), which
        // get_next then fills itself.
        hold.unlock();
        stop_workers(s, false);
        hold.lock();
    }
    claim c;
    if (!take_claim(s, c)) return 0;
    hold.unlock();
    out = attempt(s, c, s.inline_file, nullptr);
    if (!out.code) ++s.handed;
    return out.code;
}

int stream_get_next(ArrowArrayStream* st, ArrowArray* out) {
    stream_state& s = state_of(st);
    if (s.failed) return s.failed;
    if (forked(s)) {
        s.error = "a stream read on threads does not go on in a child process (fork): start a new one there";
        return s.failed = EIO;
    }
    filled_batch b;
    try {
        if (next_memory(s, b)) {
            if (!s.workers.empty()) stop_workers(s, true);
            return fail(s, b);
        }
        if (!b.memory) {
            out->release = nullptr;
            return 0;
        }
        make_batch(out, b.memory, s.mask);
        return 0;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        b.code = ENOMEM;
        b.error = "out of memory";
    }
    if (!s.workers.empty()) stop_workers(s, true);
    return fail(s, b);
}

const char* stream_last_error(ArrowArrayStream* st) {
    const stream_state& s = state_of(st);
    return s.error.empty() ? nullptr : s.error.c_str();
}

void stream_release(ArrowArrayStream* st) {
    if (!st || !st->release) return;
    auto* s = static_cast<stream_state*>(st->private_data);
    if (forked(*s)) {
        // A copy in a child of fork(): its threads and its lock are the
        // parent's (the lock maybe held there); it is left as it is.
        st->release = nullptr;
        return;
    }
    stop_workers(*s, true);
    delete s;
    st->release = nullptr;
}

// ---------------------------------------------------------------------------
// Python: the Plan type and its capsules

struct plan_object {
    PyObject_HEAD
    std::shared_ptr<const plan>* p;
};

void schema_capsule_free(PyObject* capsule) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (!s) {
        PyErr_Clear();
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

void stream_capsule_free(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!s) {
        PyErr_Clear();
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

template <class body_type>
PyObject* guarded(body_type&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

bool utf8_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

// pieces: a sequence of (path: bytes, shown, summary_json, file, channel,
// unit: str, first, stop: int, dt, offset: float, start_ns: int,
// ns_per_unit: float, has_identity: bool, dev, ino, size, mtime_ns,
// ctime_ns: int).
PyObject* plan_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"pieces", "batch_rows", "datetime", "threads", nullptr};
        PyObject* seq_arg = nullptr;
        Py_ssize_t batch_rows = 0;
        int datetime = 0;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "Onp|n:Plan", const_cast<char**>(keywords), &seq_arg,
                                         &batch_rows, &datetime, &threads))
            return nullptr;
        if (batch_rows < 1 || batch_rows > (Py_ssize_t{1} << 31) - 1) {
            PyErr_SetString(PyExc_ValueError, "batch_rows must be between 1 and 2**31 - 1");
            return nullptr;
        }
        if (threads < 1 || threads > 1024) {
            PyErr_SetString(PyExc_ValueError, "threads must be between 1 and 1024");
            return nullptr;
        }
        PyObject* seq_raw = PySequence_Fast(seq_arg, "Plan() takes a sequence of pieces");
        if (!seq_raw) return nullptr;
        struct drop {
            PyObject* o;
            ~drop() { Py_DECREF(o); }
        } hold{seq_raw};
        auto p = std::make_shared<plan>();
        p->batch_rows = static_cast<std::size_t>(batch_rows);
        p->datetime = datetime != 0;
        p->threads = static_cast<unsigned>(threads);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq_raw);
        p->pieces.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            piece& pc = p->pieces[static_cast<std::size_t>(k)];
            PyObject *path, *shown, *json, *file, *channel, *unit;
            unsigned long long first = 0, stop = 0;
            long long start_ns = 0;
            int has_identity = 0;
            if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq_raw, k), "SUUUUUKKddLdpKKKLL:piece", &path, &shown,
                                  &json, &file, &channel, &unit, &first, &stop, &pc.dt, &pc.offset, &start_ns,
                                  &pc.ns_per_unit, &has_identity, &pc.dev, &pc.ino, &pc.size, &pc.mtime_ns,
                                  &pc.ctime_ns))
                return nullptr;
            pc.has_identity = has_identity != 0;
            pc.path.assign(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
            if (!utf8_of(shown, pc.shown) || !utf8_of(json, pc.summary_json) || !utf8_of(file, pc.label[0]) ||
                !utf8_of(channel, pc.label[1]) || !utf8_of(unit, pc.label[2]))
                return nullptr;
            if (stop < first) {
                PyErr_SetString(PyExc_ValueError, "a piece ends before it starts");
                return nullptr;
            }
            pc.first = first;
            pc.stop = stop;
            pc.start_ns = start_ns;
        }
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<plan_object*>(self)->p = new std::shared_ptr<const plan>(std::move(p));
        return self;
    });
}

void plan_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete std::exchange(reinterpret_cast<plan_object*>(self)->p, nullptr);
    type->tp_free(self);
    Py_DECREF(type);
}

// The columns asked for (a sequence of names; None: all the plan has) as a
// mask of column bits.
bool columns_mask(const plan& p, PyObject* arg, unsigned& mask) {
    const unsigned all = p.datetime ? (1u << column_count) - 1 : (1u << col_datetime) - 1;
    if (!arg || arg == Py_None) {
        mask = all;
        return true;
    }
    PyObject* seq = PySequence_Fast(arg, "columns must be a sequence of names");
    if (!seq) return false;
    mask = 0;
    bool ok = true;
    for (Py_ssize_t k = 0; ok && k < PySequence_Fast_GET_SIZE(seq); ++k) {
        const char* name = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq, k));
        if (!name) {
            ok = false;
            break;
        }
        unsigned c = 0;
        while (c < column_count && std::strcmp(column_names[c], name) != 0) ++c;
        if (c == column_count || !(all & (1u << c))) {
            PyErr_Format(PyExc_KeyError, "%s", name);
            ok = false;
        } else {
            mask |= 1u << c;
        }
    }
    Py_DECREF(seq);
    return ok;
}

PyObject* plan_schema(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* columns = Py_None;
        if (!PyArg_ParseTuple(args, "|O:schema", &columns)) return nullptr;
        const plan& p = **reinterpret_cast<plan_object*>(self)->p;
        unsigned mask = 0;
        if (!columns_mask(p, columns, mask)) return nullptr;
        auto s = std::make_unique<ArrowSchema>();
        s->release = nullptr;
        make_schema(s.get(), mask);
        PyObject* capsule = PyCapsule_New(s.get(), "arrow_schema", schema_capsule_free);
        if (!capsule) {
            s->release(s.get());
            return nullptr;
        }
        (void)s.release();
        return capsule;
    });
}

PyObject* plan_stream(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* columns = Py_None;
        if (!PyArg_ParseTuple(args, "|O:stream", &columns)) return nullptr;
        const std::shared_ptr<const plan>& p = *reinterpret_cast<plan_object*>(self)->p;
        unsigned mask = 0;
        if (!columns_mask(*p, columns, mask)) return nullptr;
        auto state = std::make_unique<stream_state>();
        state->p = p;
        state->mask = mask;
        state->ahead = p->threads;
        // As much memory of batches given back as the stream fills ahead.
        std::size_t row_bytes = 0;
        for (unsigned c = 0; c < column_count; ++c)
            if (mask & (1u << c)) row_bytes += c <= col_unit ? sizeof(label_index) : sizeof(double);
        if ((mask & (1u << col_datetime)) && !(mask & (1u << col_time))) row_bytes += sizeof(double);
        state->pool = std::make_shared<block_pool>(state->ahead * p->batch_rows * row_bytes);
        auto st = std::make_unique<ArrowArrayStream>();
        st->get_schema = stream_get_schema;
        st->get_next = stream_get_next;
        st->get_last_error = stream_last_error;
        st->release = stream_release;
        st->private_data = state.release();
        PyObject* capsule = PyCapsule_New(st.get(), "arrow_array_stream", stream_capsule_free);
        if (!capsule) {
            stream_release(st.get());
            return nullptr;
        }
        (void)st.release();
        return capsule;
    });
}

PyObject* plan_rows(PyObject* self, PyObject*) {
    const plan& p = **reinterpret_cast<plan_object*>(self)->p;
    unsigned long long rows = 0;
    for (const piece& pc : p.pieces) rows += pc.stop - pc.first;
    return PyLong_FromUnsignedLongLong(rows);
}

PyMethodDef plan_methods[] = {
    {"schema", plan_schema, METH_VARARGS, nullptr},
    {"stream", plan_stream, METH_VARARGS, nullptr},
    {"rows", plan_rows, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot plan_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(plan_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plan_dealloc)},
    {Py_tp_methods, plan_methods},
    {0, nullptr},
};

PyType_Spec plan_spec = {
    .name = "marloxio._stream.Plan",
    .basicsize = sizeof(plan_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = plan_slots,
};

int stream_exec(PyObject* module) {
    (void)the_reaper();  // its fork handlers in place before any fork
    PyObject* type = PyType_FromModuleAndSpec(module, &plan_spec, nullptr);
    if (!type) return -1;
    const int r = PyModule_AddObjectRef(module, "Plan", type);
    Py_DECREF(type);
    return r;
}

PyModuleDef_Slot stream_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(stream_exec)},
    {0, nullptr},
};

PyModuleDef stream_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "marloxio._stream",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = stream_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__stream(void) { return PyModuleDef_Init(&stream_module); }
