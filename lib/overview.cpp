// marlox_bounded::overview: first, last, minimum and maximum of every bin of
// a range, found on the stored codes as they are read from the sample block.
//
// The range is cut into pieces of equal length, one per thread it may use
// (the pool's, run_shared, and the caller's). A piece walks its samples bin
// by bin; a bin that a piece holds whole is written
// at once, the (at most two) bins it shares with its neighbours are kept as
// partial extremes and joined in order once every piece is done. Within a
// bin the samples go by in blocks of a few KiB: a block's extremes come
// from lanes of vectors (plain SIMD on every target), and only the block
// that holds a new extreme is looked through again for its position.
//
// The file is read with positioned reads, a chunk at a time into a buffer
// of each thread's, never mapped: a mapped file that another process cuts
// short faults (SIGBUS) where the mapping runs past its new end, while a
// read comes back short and fails as "the file shrank while it was read".
// Copying a chunk that stays in the processor's cache costs no more than the
// page faults and the unmapping of a mapping did.
#include <marlox/bounded.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw_format.hpp"   // sample_value_t, field_sample_value_t: the sample types
#include "worker_pool.hpp"  // run_shared, threads_for, usable_processors

// The vectors of AVX and AVX-512 pass between functions of this file only,
// inlined into functions built for them: the note that their calling
// convention differs without those instruction sets says nothing here.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

using u128 = unsigned __int128;

// Where bin k of `bins` over `count` samples starts: floor(k * count / bins).
// The products are taken in 128 bits only where 64 could overflow: a
// division of 128 bits costs as much as scanning a few hundred samples.
struct bin_edges {
    std::uint64_t count, bins;
    static constexpr std::uint64_t small = std::uint64_t{1} << 32;
    std::uint64_t start(std::uint64_t k) const {
        if (k < small && count < small) return k * count / bins;
        return static_cast<std::uint64_t>(static_cast<u128>(k) * count / bins);
    }
    // The bin that holds sample s (< count): the last k with start(k) <= s,
    // that is ceil((s + 1) * bins / count) - 1.
    std::uint64_t of(std::uint64_t s) const {
        if (s < small && bins < small && count < small) return ((s + 1) * bins + count - 1) / count - 1;
        return static_cast<std::uint64_t>((static_cast<u128>(s + 1) * bins + count - 1) / count) - 1;
    }
};

// Vectors of `bytes` bytes of one code type: 16 (SSE2, on every x86-64),
// 32 (AVX2) or 64 (AVX-512), chosen at run time (block_extremes).
template <class T, std::size_t bytes>
struct vector_of {
    typedef T type __attribute__((vector_size(bytes)));
};
// A block: what is looked through again for the position of an extreme.
constexpr std::size_t block_bytes = 8192;
// What a thread reads at once: its buffer stays in the processor's cache.
// (The fuzz build lowers it, so that small inputs have bins across chunks.)
#ifdef MARLOX_OVERVIEW_CHUNK_BYTES
constexpr std::size_t chunk_bytes = MARLOX_OVERVIEW_CHUNK_BYTES;
#else
constexpr std::size_t chunk_bytes = std::size_t{1} << 18;
#endif
static_assert(chunk_bytes >= 8, "a chunk holds a sample of any type");

// The starting extremes: any sample but NaN replaces them.
template <class T>
constexpr T highest() {
    if constexpr (std::numeric_limits<T>::has_infinity) return std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::max();
}
template <class T>
constexpr T lowest() {
    if constexpr (std::numeric_limits<T>::has_infinity) return -std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::lowest();
}

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline V smaller(V a, V b) {
    return a < b ? a : b;
}
template <class V>
[[gnu::always_inline]] inline V larger(V a, V b) {
    return a > b ? a : b;
}

template <class V>
[[gnu::always_inline]] inline V load_vector(const unsigned char* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The smallest and largest of n codes at p, NaN skipped (a comparison with
// NaN is false), on vectors of `bytes` bytes: four pairs of accumulators,
// so that the loads and comparisons of one step do not wait for each other,
// then single vectors, the last of them overlapping the ones before (an
// extreme seen twice is the same). lo > hi when every code is NaN.
template <class T, std::size_t bytes>
[[gnu::always_inline]] inline void extremes_on(const unsigned char* p, std::size_t n, T& lo, T& hi) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::size_t lanes = bytes / sizeof(T);
    lo = highest<T>();
    hi = lowest<T>();
    if (n < lanes) {
        for (std::size_t i = 0; i < n; ++i) {
            const T v = load<T>(p + i * sizeof(T));
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        return;
    }
    V l0, h0;
    for (std::size_t j = 0; j < lanes; ++j) {
        l0[j] = highest<T>();
        h0[j] = lowest<T>();
    }
    V l1 = l0, l2 = l0, l3 = l0, h1 = h0, h2 = h0, h3 = h0;
    std::size_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        const V a = load_vector<V>(p + i * sizeof(T));
        const V b = load_vector<V>(p + (i + lanes) * sizeof(T));
        const V c = load_vector<V>(p + (i + 2 * lanes) * sizeof(T));
        const V d = load_vector<V>(p + (i + 3 * lanes) * sizeof(T));
        l0 = smaller(a, l0);
        h0 = larger(a, h0);
        l1 = smaller(b, l1);
        h1 = larger(b, h1);
        l2 = smaller(c, l2);
        h2 = larger(c, h2);
        l3 = smaller(d, l3);
        h3 = larger(d, h3);
    }
    for (; i + lanes <= n; i += lanes) {
        const V a = load_vector<V>(p + i * sizeof(T));
        l0 = smaller(a, l0);
        h0 = larger(a, h0);
    }
    if (i < n) {
        const V a = load_vector<V>(p + (n - lanes) * sizeof(T));
        l1 = smaller(a, l1);
        h1 = larger(a, h1);
    }
    // The lanes hold no NaN: they start at the infinities or the type's
    // limits and take only codes that compare.
    l0 = smaller(smaller(l0, l1), smaller(l2, l3));
    h0 = larger(larger(h0, h1), larger(h2, h3));
    for (std::size_t j = 0; j < lanes; ++j) {
        lo = l0[j] < lo ? l0[j] : lo;
        hi = h0[j] > hi ? h0[j] : hi;
    }
}

// The first of n codes at p equal to `v` (which is among them), a vector
// at a time.
template <class T, std::size_t bytes>
[[gnu::always_inline]] inline std::size_t first_equal_on(const unsigned char* p, std::size_t n, T v) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::size_t lanes = bytes / sizeof(T);
    V want;
    for (std::size_t j = 0; j < lanes; ++j) want[j] = v;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto same = load_vector<V>(p + i * sizeof(T)) == want;
        std::uint64_t words[bytes / 8];
        std::memcpy(words, &same, bytes);
        std::uint64_t any = 0;
        for (const std::uint64_t w : words) any |= w;
        if (any) break;
    }
    for (; i < n; ++i)
        if (load<T>(p + i * sizeof(T)) == v) return i;
    return n;
}

// The loops, for one width of vectors.
template <class T>
struct code_loops {
    void (*extremes)(const unsigned char*, std::size_t, T&, T&);
    std::size_t (*first_equal)(const unsigned char*, std::size_t, T);
};

template <class T>
void extremes_sse2(const unsigned char* p, std::size_t n, T& lo, T& hi) {
    extremes_on<T, 16>(p, n, lo, hi);
}
template <class T>
std::size_t first_equal_sse2(const unsigned char* p, std::size_t n, T v) {
    return first_equal_on<T, 16>(p, n, v);
}

#if defined(__x86_64__)
#define MARLOX_AVX2 gnu::target("avx2")
#define MARLOX_AVX512 gnu::target("avx512f,avx512bw,avx512vl")
template <class T>
[[MARLOX_AVX2]] void extremes_avx2(const unsigned char* p, std::size_t n, T& lo, T& hi) {
    extremes_on<T, 32>(p, n, lo, hi);
}
template <class T>
[[MARLOX_AVX2]] std::size_t first_equal_avx2(const unsigned char* p, std::size_t n, T v) {
    return first_equal_on<T, 32>(p, n, v);
}
template <class T>
[[MARLOX_AVX512]] void extremes_avx512(const unsigned char* p, std::size_t n, T& lo, T& hi) {
    extremes_on<T, 64>(p, n, lo, hi);
}
template <class T>
[[MARLOX_AVX512]] std::size_t first_equal_avx512(const unsigned char* p, std::size_t n, T v) {
    return first_equal_on<T, 64>(p, n, v);
}
#undef MARLOX_AVX2
#undef MARLOX_AVX512
#endif

// The loops on the widest vectors of this processor.
template <class T>
code_loops<T> widest_loops() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return {&extremes_avx512<T>, &first_equal_avx512<T>};
    if (__builtin_cpu_supports("avx2")) return {&extremes_avx2<T>, &first_equal_avx2<T>};
#endif
    return {&extremes_sse2<T>, &first_equal_sse2<T>};
}

template <class T>
const code_loops<T>& loops() {
    static const code_loops<T> chosen = widest_loops<T>();
    return chosen;
}

template <class T>
void block_extremes(const unsigned char* p, std::size_t n, T& lo, T& hi) {
    loops<T>().extremes(p, n, lo, hi);
}

template <class T>
std::size_t first_equal(const unsigned char* p, std::size_t n, T v) {
    return loops<T>().first_equal(p, n, v);
}

// The extremes of one bin, or of the part of it one piece holds.
template <class T>
struct extremes {
    T lo = highest<T>(), hi = lowest<T>();
    std::uint64_t lo_at = 0, hi_at = 0;  // positions relative to the range
    bool any = false;                    // a sample that is not NaN

    // Codes at p, the first at position `at`, block by block.
    void feed(const unsigned char* p, std::size_t n, std::uint64_t at) {
        constexpr std::size_t per_block = block_bytes / sizeof(T);
        constexpr std::size_t none = static_cast<std::size_t>(-1);
        T clo = highest<T>(), chi = lowest<T>();
        std::size_t lo_block = none, hi_block = none;
        for (std::size_t i = 0; i < n; i += per_block) {
            T blo, bhi;
            block_extremes(p + i * sizeof(T), std::min(per_block, n - i), blo, bhi);
            if (!(blo <= bhi)) continue;  // NaN only
            if (lo_block == none || blo < clo) clo = blo, lo_block = i;
            if (hi_block == none || bhi > chi) chi = bhi, hi_block = i;
        }
        if (lo_block == none) return;
        // Ties keep the earlier position: the blocks before this call hold
        // earlier samples, and within it the first block won.
        if (!any || clo < lo) {
            lo = clo;
            lo_at = at + lo_block + first_equal(p + lo_block * sizeof(T), std::min(per_block, n - lo_block), clo);
        }
        if (!any || chi > hi) {
            hi = chi;
            hi_at = at + hi_block + first_equal(p + hi_block * sizeof(T), std::min(per_block, n - hi_block), chi);
        }
        any = true;
    }

    // The extremes of the samples after this part's, from the next piece.
    void join(const extremes& next) {
        if (!next.any) return;
        if (!any || next.lo < lo) lo = next.lo, lo_at = next.lo_at;
        if (!any || next.hi > hi) hi = next.hi, hi_at = next.hi_at;
        any = true;
    }
};

// What a scan needs to know: the range, the output and the scaling of the
// codes it sees (decoded samples are scanned as doubles of factor 1).
struct scan_task {
    const marlox_bounded::overview_bins* out;
    bin_edges edges;
    std::uint64_t first;        // the range's first sample in the channel
    const unsigned char* held;  // the range's bytes in memory, or null: read them (read)
    std::size_t sample_bytes;
    double factor, offset;
    bool scaled;  // the codes are stored ones: value = code * factor + offset
    void (*decode)(const unsigned char*, std::size_t, double, double, double*);
    // Reads n samples from position `at` of the range into dst.
    void (*read)(const void* reader, std::uint64_t at, std::size_t n, unsigned char* dst);
    const void* reader;
};

template <class T>
double value_of(const scan_task& t, T code) {
    if (!t.scaled) return static_cast<double>(code);
    return static_cast<double>(code) * t.factor + t.offset;
}

template <class T>
void write_bin(const scan_task& t, std::uint64_t k, const extremes<T>& e) {
    const marlox_bounded::overview_bins& o = *t.out;
    if (!e.any) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::uint64_t at = t.first + t.edges.start(k);
        if (o.minimum) o.minimum[k] = nan;
        if (o.maximum) o.maximum[k] = nan;
        if (o.minimum_at) o.minimum_at[k] = at;
        if (o.maximum_at) o.maximum_at[k] = at;
        return;
    }
    // A negative factor turns the largest code into the smallest value.
    const bool reversed = t.scaled && t.factor < 0;
    const T lo = reversed ? e.hi : e.lo, hi = reversed ? e.lo : e.hi;
    const std::uint64_t lo_at = reversed ? e.hi_at : e.lo_at, hi_at = reversed ? e.lo_at : e.hi_at;
    if (o.minimum) o.minimum[k] = value_of(t, lo);
    if (o.maximum) o.maximum[k] = value_of(t, hi);
    if (o.minimum_at) o.minimum_at[k] = t.first + lo_at;
    if (o.maximum_at) o.maximum_at[k] = t.first + hi_at;
}

// A bin's part within one piece: its extremes and the bin.
template <class T>
struct partial {
    std::uint64_t bin;
    extremes<T> e;
};

// A thread's buffers: the codes of a chunk as read, and its samples
// decoded where they are compared as doubles.
struct chunk_buffers {
    std::size_t samples = 0;  // a chunk's samples; 0 until made
    std::unique_ptr<unsigned char[]> raw;
    std::unique_ptr<double[]> decoded;

    // Made for chunks of at most `most` samples, once.
    void make(const scan_task& t, std::uint64_t most) {
        if (samples) return;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(most, chunk_bytes / t.sample_bytes));
        if (!t.held) raw.reset(new unsigned char[n * t.sample_bytes]);
        if (!t.scaled) decoded.reset(new double[n]);
        samples = n;
    }
};

// One piece, samples a .. b - 1 of the range, a chunk at a time (read into
// the thread's buffer, or where the bytes are held), each chunk bin by bin:
// the bins it holds whole are written, the first and the last it touches
// are left in head and tail (tail.bin == head.bin, without samples, when it
// touches one).
template <class T>
void scan_piece(const scan_task& t, std::uint64_t a, std::uint64_t b, partial<T>& head, partial<T>& tail,
                chunk_buffers& buf) {
    const marlox_bounded::overview_bins& o = *t.out;
    const std::size_t chunk_samples = buf.samples;

    std::uint64_t k = t.edges.of(a);
    std::uint64_t bin_start = t.edges.start(k), bin_end = t.edges.start(k + 1);
    extremes<T> x;
    bool first_bin = true;
    for (std::uint64_t c = a; c < b;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b - c, chunk_samples));
        const unsigned char* codes = t.held ? t.held + c * t.sample_bytes : buf.raw.get();
        if (!t.held) t.read(t.reader, c, n, buf.raw.get());
        if (!t.scaled) {
            t.decode(codes, n, t.factor, t.offset, buf.decoded.get());
            codes = reinterpret_cast<const unsigned char*>(buf.decoded.get());
        }
        const std::uint64_t chunk_end = c + n;
        for (std::uint64_t u = c; u < chunk_end;) {
            const std::uint64_t e = std::min(bin_end, chunk_end);
            const unsigned char* at = codes + (u - c) * sizeof(T);
            if (u == bin_start && o.first) o.first[k] = value_of(t, load<T>(at));
            if (e == bin_end && o.last) o.last[k] = value_of(t, load<T>(codes + (e - 1 - c) * sizeof(T)));
            x.feed(at, static_cast<std::size_t>(e - u), u);
            u = e;
            if (u != bin_end && u != b) continue;  // the bin goes on in the next chunk
            if (first_bin) {
                head = {k, x};
                tail = {k, {}};
                first_bin = false;
            } else if (u == b) {
                tail = {k, x};
            } else {
                write_bin(t, k, x);
            }
            x = {};
            if (u < b) {
                // The next bin with samples (bins > count leaves some empty).
                k = t.edges.of(u);
                bin_start = t.edges.start(k);
                bin_end = t.edges.start(k + 1);
            }
        }
        c = chunk_end;
    }
}

// Bytes a thread is given at least: starting one costs about as much as
// scanning some hundred KiB.
constexpr std::size_t piece_bytes_min = std::size_t{4} << 20;

template <class T>
void scan(const scan_task& t, std::uint64_t count, unsigned threads) {
    // A scan only reads, and goes on getting faster up to a thread per
    // processor (100 M int16 in 2000 bins on 15 processors: about 6 ms on
    // four threads, 2 to 4 ms on fifteen), so it asks the shared pool for
    // more threads than a load does.
    const std::uint64_t bytes = count * t.sample_bytes;
    std::uint64_t pieces = threads;
    if (!pieces)
        pieces = marlox_detail::threads_for(static_cast<std::size_t>(bytes / piece_bytes_min),
                                            marlox_detail::usable_processors());
    pieces = std::min<std::uint64_t>(pieces, count);
    std::vector<partial<T>> ends(2 * pieces);
    std::vector<std::exception_ptr> failures(pieces);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    // Each thread takes the next piece not yet taken, into buffers of its
    // own; after a failure the pieces left are not read.
    auto work = [&](unsigned) noexcept {
        chunk_buffers buf;
        for (std::uint64_t p; (p = next.fetch_add(1)) < pieces && !failed.load();) {
            try {
                const auto a = static_cast<std::uint64_t>(static_cast<u128>(p) * count / pieces);
                const auto b = static_cast<std::uint64_t>(static_cast<u128>(p + 1) * count / pieces);
                buf.make(t, (count + pieces - 1) / pieces);
                scan_piece<T>(t, a, b, ends[2 * p], ends[2 * p + 1], buf);
            } catch (...) {
                failures[p] = std::current_exception();
                failed = true;
            }
        }
    };
    marlox_detail::run_shared(static_cast<unsigned>(pieces), work);  // pieces <= threads or processors
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);

    // The shared bins, in order: parts of one bin follow each other.
    for (std::size_t i = 0; i < ends.size();) {
        partial<T> whole = ends[i];
        std::size_t j = i + 1;
        for (; j < ends.size() && ends[j].bin == whole.bin; ++j) whole.e.join(ends[j].e);
        write_bin(t, whole.bin, whole.e);
        i = j;
    }
}

template <class T>
void scan_codes(scan_task t, std::uint64_t count, unsigned threads) {
    // Scaling keeps the order of codes that are not NaN, and turns none of
    // them into NaN, when factor and offset are finite (a zero factor only
    // on integers: an infinite code times zero is NaN). Otherwise the
    // samples are decoded and their values compared.
    const bool keeps_order =
        std::isfinite(t.factor) && std::isfinite(t.offset) && (std::numeric_limits<T>::is_integer || t.factor != 0);
    t.scaled = keeps_order;
    // The codes are read at their own size: a type whose row disagrees
    // would read past the samples.
    if (sizeof(T) != t.sample_bytes) fail(marlox_detail::type_message);
    if (keeps_order)
        scan<T>(t, count, threads);
    else
        scan<double>(t, count, threads);
}

}  // namespace

void marlox_bounded::overview(std::uint64_t first, std::size_t count, std::size_t bins, const overview_bins& out,
                              unsigned threads) const {
    if (first > count_ || count > count_ - first)
        throw std::out_of_range("samples " + std::to_string(first) + " to " + std::to_string(first + count) +
                                " are beyond the " + std::to_string(count_) + " of the channel");
    if (bins == 0) {
        if (count == 0) return;
        throw std::invalid_argument("an overview of " + std::to_string(count) + " samples needs at least one bin");
    }
    const bin_edges edges{count, bins};
    // Bins without samples, when there are more bins than samples.
    if (bins > count) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < bins; ++k) {
            if (count && edges.start(k) != edges.start(k + 1)) continue;
            const std::uint64_t at = first + edges.start(k);
            for (double* o : {out.first, out.last, out.minimum, out.maximum})
                if (o) o[k] = nan;
            if (out.minimum_at) out.minimum_at[k] = at;
            if (out.maximum_at) out.maximum_at[k] = at;
        }
    }
    if (count == 0) return;

    struct reading {
        const marlox_bounded* self;
        std::uint64_t at;  // the range's first byte in the file
    };
    const std::uint64_t begin = block_at_ + first * sample_bytes_;
    const reading source{this, begin};
    scan_task t{&out, edges, first, nullptr, sample_bytes_, factor_, offset_, true, decode_,
                [](const void* r, std::uint64_t at, std::size_t n, unsigned char* dst) {
                    const auto* s = static_cast<const reading*>(r);
                    s->self->read_bytes(s->at + at * s->self->sample_bytes_, dst, n * s->self->sample_bytes_);
                },
                &source};

    if (fd_ < 0) t.held = held_.data() + begin;

    // The type by its code and its size, which tells the field's 32-bit
    // integers (options::field_types) from the type table's 64-bit ones.
    using marlox_detail::field_sample_value_t;
    using marlox_detail::sample_value_t;
    const int code = get_type_code();
    const bool narrow = sample_bytes_ == 4;
    switch (code) {
        case 1: scan_codes<field_sample_value_t<1, 8>>(t, count, threads); break;
        case 2: scan_codes<field_sample_value_t<2, 8>>(t, count, threads); break;
        case 3: scan_codes<sample_value_t<3>>(t, count, threads); break;
        case 4: scan_codes<sample_value_t<4>>(t, count, threads); break;
        case 5:
            narrow ? scan_codes<field_sample_value_t<5, 32>>(t, count, threads)
                   : scan_codes<sample_value_t<5>>(t, count, threads);
            break;
        case 6:
            narrow ? scan_codes<field_sample_value_t<6, 32>>(t, count, threads)
                   : scan_codes<sample_value_t<6>>(t, count, threads);
            break;
        case 7: scan_codes<sample_value_t<7>>(t, count, threads); break;
        case 8: scan_codes<sample_value_t<8>>(t, count, threads); break;
        default: fail(marlox_detail::type_message);
    }
}
