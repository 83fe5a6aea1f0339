// marloxio._core: the native part of the package marloxio, built from the
// same reader library as the module marlox.
//
// Recording(path, *, strict=False) opens a raw file with the bounded
// reader, the interpreter lock released: it finds the keys and reads their
// fields and decodes no sample. Files are read as they come from the field,
// as marlox-info reads them (the sample types of the field; a cut file's
// whole samples, which its summary counts, or with strict=True a refusal;
// failures in words). close() lets go of the file, which is opened again
// when a read needs it (and must still hold the same recording).
// summary_json() is the object marlox-info --json writes for the file but
// for minimum and maximum (null), with the file's texts as stored (every
// byte that is no UTF-8 a lone surrogate, so the bytes come back);
// info_json() that object whole as marlox-info writes it (the samples
// streamed once for the value range). samples() decodes every sample on its first call and hands
// out that memory from then on; field_words() says why a field of the
// summary does not read; time() makes a new time axis; both are
// read-only float64 buffers: numpy.frombuffer takes them without a copy,
// and the buffer object keeps the memory alive. fill_samples(first, out) and
// fill_time(first, out) put a range into a writable float64 buffer of the
// caller's, and write_table(path) writes marlox-convert's table block by
// block from the file. overview(...) fills buffers of the caller's with the
// first, last, minimum and maximum of each bin of a range, straight from the
// file. merge(sources) runs the merger's row loop on samples
// given as buffers and returns the row times and the cells.
//
// Failures: a path the system cannot open raises the OSError of its errno
// (FileNotFoundError, IsADirectoryError, PermissionError, ...) with the path
// as filename, the errno the reader's failure carries; a file the reader
// rejects raises ReaderError (a ValueError) whose only argument is the
// reader's message, and whose attribute `words`, when the reader has them,
// its words;
// exhausted memory raises MemoryError; a range beyond the samples IndexError
// (checked before the reader runs); a table that cannot be written the
// OSError of its errno. No C++ exception leaves this file but the forced
// unwinding that ends a thread at interpreter shutdown, which must pass
// unchanged (see marlox.cpp).
//
// The module follows CPython's Modules/xxlimited.c: its types and its
// exception live in the module state, the exec function creates them, and
// initialisation is multi-phase, so each interpreter has its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <marlox/bounded.hpp>      // marlox_bounded: the keys now, the samples on request
#include <marlox/file_error.hpp>   // marlox_file_error: why a path does not open
#include <marlox/marlox.hpp>       // marlox::sample_vector
#include <marlox/summary.hpp>      // marlox_info::describe, add_value_range, append_json
#include <marlox/write_error.hpp>  // marlox_write_error
#include "big_buffer.hpp"          // fill_fresh_in_pieces, take_fresh_pages
#include "merge.hpp"               // marlox_merge::merge_rows
#include "raw_format.hpp"          // fill_sample_times
#include "reason_words.hpp"        // grouped

namespace {

struct core_state {
    PyObject* recording_type;
    PyObject* block_type;
    PyObject* reader_error;  // ReaderError, a subclass of ValueError
};

core_state* module_state(PyObject* module) { return static_cast<core_state*>(PyModule_GetState(module)); }

core_state* type_state(PyTypeObject* type) { return static_cast<core_state*>(PyType_GetModuleState(type)); }

// Arrays at least this long are filled, and given back, with the interpreter
// lock released; for shorter ones taking the lock back could cost more than
// the work.
constexpr std::size_t unlocked_samples = std::size_t{1} << 16;

// An owned reference, dropped on every way out of its scope: C++ failures
// can leave a function anywhere.
class py_ref {
public:
    explicit py_ref(PyObject* p = nullptr) noexcept : p_(p) {}
    py_ref(const py_ref&) = delete;
    py_ref& operator=(const py_ref&) = delete;
    ~py_ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_;
};

// ---------------------------------------------------------------------------
// Failures

// Called inside a catch block: the failure being handled as a Python
// exception, `kind` for every failure but exhausted memory. Messages are
// bytes and decoded like file names; the reader's words for a failure
// (options::failures_in_words) are the exception's attribute `words`.
void set_failure(PyObject* kind) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const marlox_write_error& e) {
        // OSError(errno, text) is the subclass of that errno, its strerror
        // the library's text, which names the file.
        PyObject* text = PyUnicode_DecodeFSDefault(e.what());
        if (!text) return;
        PyObject* exc = PyObject_CallFunction(PyExc_OSError, "iO", e.error_number(), text);
        Py_DECREF(text);
        if (!exc) return;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    } catch (const std::system_error& e) {
        // The system refused a resource (no descriptor left): OSError of
        // that errno, as open() raises it.
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& e) {
        PyObject* text = PyUnicode_DecodeFSDefault(e.what());
        if (!text) return;
        // The reader's words, when it has them, go beside its message: the
        // exception's attribute `words`.
        if (const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e)) {
            PyObject* exc = PyObject_CallOneArg(kind, text);
            Py_DECREF(text);
            if (!exc) return;
            PyObject* words = PyUnicode_DecodeUTF8(w->words().data(), static_cast<Py_ssize_t>(w->words().size()),
                                                   "replace");
            if (!words || PyObject_SetAttrString(exc, "words", words) < 0) {
                Py_XDECREF(words);
                Py_DECREF(exc);
                return;
            }
            Py_DECREF(words);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            Py_DECREF(exc);
            return;
        }
        PyErr_SetObject(kind, text);
        Py_DECREF(text);
    } catch (...) {
        PyErr_SetString(kind, "unknown failure");
    }
}

// Runs body(), which returns a new reference or null with an exception set,
// or throws; a throw becomes the exception of set_failure(kind).
template <class body_type>
PyObject* guarded(PyObject* kind, body_type&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_failure(kind);
        return nullptr;
    }
}

// Runs work() with the interpreter lock released and rethrows its failure
// once the lock is held again. Taking the lock back at interpreter shutdown
// may end the thread instead (abi::__forced_unwind, without the lock):
// callers that hold Python references catch it, drop them unreleased, and
// rethrow.
template <class work_type>
void unlocked(work_type&& work) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Block: a read-only (or, for merge's results, writable) one-dimensional
// float64 buffer over memory it owns or that its owner keeps.

struct block_object {
    PyObject_HEAD
    PyObject* owner;             // strong: keeps `data` alive, or null
    marlox::sample_vector* own;  // the memory of `data` when the block owns it
    double* data;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    bool writable;
};

// Where an empty block points: a buffer's address may not be null.
double no_samples[1];

void drop_vector(marlox::sample_vector* v) {
    if (v && v->size() >= unlocked_samples) {
        Py_BEGIN_ALLOW_THREADS
        delete v;
        Py_END_ALLOW_THREADS
    } else {
        delete v;
    }
}

// A new block of `count` doubles at `data`, kept alive by `owner` (borrowed;
// the block takes a reference) or owned as `own`, which it takes over also
// when it fails.
PyObject* new_block(core_state* st, PyObject* owner, std::unique_ptr<marlox::sample_vector> own, double* data,
                    std::size_t count, bool writable) {
    auto* type = reinterpret_cast<PyTypeObject*>(st->block_type);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        drop_vector(own.release());
        return nullptr;
    }
    auto* b = reinterpret_cast<block_object*>(self);
    b->owner = Py_XNewRef(owner);
    b->own = own.release();
    b->data = count ? data : no_samples;
    b->shape[0] = static_cast<Py_ssize_t>(count);
    b->strides[0] = sizeof(double);
    b->writable = writable;
    return self;
}

void block_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* b = reinterpret_cast<block_object*>(self);
    drop_vector(std::exchange(b->own, nullptr));
    Py_CLEAR(b->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

int block_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* b = reinterpret_cast<block_object*>(self);
    if ((flags & PyBUF_WRITABLE) && !b->writable) {
        PyErr_SetString(PyExc_BufferError, "the samples and times of a recording are read-only");
        view->obj = nullptr;
        return -1;
    }
    view->obj = Py_NewRef(self);
    view->buf = b->data;
    view->len = b->shape[0] * static_cast<Py_ssize_t>(sizeof(double));
    view->readonly = !b->writable;
    view->itemsize = sizeof(double);
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? b->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? b->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(block_getbuffer)},
    {0, nullptr},
};

PyType_Spec block_spec = {
    .name = "marloxio._core.Block",
    .basicsize = sizeof(block_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = block_slots,
};

// ---------------------------------------------------------------------------
// Recording: one file, its keys read at once, its samples when asked.

// The reader and what it says about its file from the keys, made in one go
// without the interpreter lock; the samples and the value range once asked.
//
// The file is held open only while it is read from: a recording let go of
// (close()) opens it again when it needs it, and a program may hold
// thousands of recordings without running out of descriptors. Opened again,
// the file must still hold the recording first read: the same summary from
// the keys (so the same fields, count and completeness), the sample block
// at the same place, the same size; else it fails "the file changed since
// it was opened" (and the reader's reason when it rejects the file now).
// Files are read as they come from the field (marlox_field_files): a cut
// file's whole samples (its summary then says how many of how many), the
// sample types of the field, failures in words; a strict recording refuses
// a cut file instead.
marlox_info::summary summarize(const std::string& path, const marlox_bounded& m, bool strict) {
    marlox_info::summary s = marlox_info::describe(path, m);
    if (const std::optional<std::uint64_t> declared = m.declared_samples(); declared && strict)
        throw std::runtime_error("cut short: only " + marlox_detail::grouped(m.get_sample_count()) + " of " +
                                 marlox_detail::grouped(*declared) +
                                 " samples are in the file, and strict reading refuses a cut file");
    return s;
}

struct recording_data {
    static constexpr const char* changed = "the file changed since it was opened";

    std::string path;
    marlox_info::summary summary;  // without minimum and maximum
    std::string summary_json;      // its JSON object
    std::size_t count = 0;
    marlox_bounded::byte_range block{};
    std::uint64_t size = 0;
    // A file of a known size, read by position, can be let go of; the bytes
    // of any other input (a pipe, a device) are held by the reader and could
    // not be read again.
    bool reopens = false;
    bool strict = false;  // a cut file is refused
    static constexpr marlox_bounded::options rules = marlox_field_files;

    // Taken without the interpreter lock, around what follows: the reader
    // while the file is open, and what is made at most once.
    std::mutex once;
    std::shared_ptr<const marlox_bounded> reader;
    std::unique_ptr<marlox::sample_vector> samples;  // every sample, once decoded
    std::string info_json;                           // the summary with its value range
    // The fields that do not read, by the summary's key, in the reader's words.
    std::vector<std::pair<const char*, std::string>> words;

    static std::vector<std::pair<const char*, std::string>> field_words(const marlox_bounded& m) {
        std::vector<std::pair<const char*, std::string>> out;
        auto ask = [&](const char* key, auto&& get) {
            try {
                (void)get();
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e);
                out.emplace_back(key, w ? w->words() : e.what());
            }
        };
        ask("name", [&] { return m.get_name(); });
        ask("unit", [&] { return m.get_unit(); });
        ask("time_unit", [&] { return m.get_temp_unit(); });
        ask("interval", [&] { return m.get_dt(); });
        ask("time_offset", [&] { return m.get_time_offset(); });
        return out;
    }

    recording_data(std::string p, bool strict_reading) : path(std::move(p)), strict(strict_reading) {
        auto first = std::make_shared<const marlox_bounded>(path, rules);
        reopens = first->reads_by_position();
        summary = summarize(path, *first, strict);
        marlox_info::append_json(summary_json, summary);
        words = field_words(*first);
        count = first->get_sample_count();
        block = first->sample_block();
        size = first->file_size();
        reader = std::move(first);
    }

    // The open reader, the file opened again if it was let go of. With
    // `once` held; the reader stays usable after it is let go of here.
    std::shared_ptr<const marlox_bounded> open() {
        if (reader) return reader;
        std::shared_ptr<const marlox_bounded> again;
        try {
            again = std::make_shared<const marlox_bounded>(path, rules);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const marlox_file_error& e) {
            // No descriptor left is no change of the file, and is said as
            // the system says it.
            const int why = e.error_number();
            if (e.kind() == marlox_failure::open_file && (why == EMFILE || why == ENFILE))
                throw std::system_error(why, std::generic_category());
            throw std::runtime_error(std::string(changed) + ": " + e.what());
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(changed) + ": " + e.what());
        }
        std::string json;
        marlox_info::append_json(json, summarize(path, *again, false));
        const marlox_bounded::byte_range b = again->sample_block();
        if (json != summary_json || b.begin != block.begin || b.end != block.end || again->file_size() != size)
            throw std::runtime_error(changed);
        reader = again;
        return again;
    }

    // The interval and the offset of the time axis, as the reader reads
    // them (in that order, failing alike).
    std::pair<double, double> time_axis() const {
        // The field's failure, with the reader's words for it.
        struct field_failure : std::runtime_error, marlox_bounded::failure_words {
            explicit field_failure(const marlox_info::readout<double>& r)
                : std::runtime_error(r.message), marlox_bounded::failure_words(r.words.empty() ? r.message : r.words) {}
        };
        if (!summary.interval.value) throw field_failure(summary.interval);
        if (!summary.time_offset.value) throw field_failure(summary.time_offset);
        return {*summary.interval.value, *summary.time_offset.value};
    }
};

struct recording_object {
    PyObject_HEAD
    recording_data* data;
};

PyObject* recording_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    core_state* st = type_state(type);
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        static const char* keywords[] = {"path", "strict", nullptr};
        PyObject* arg;
        int strict = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$p:Recording", const_cast<char**>(keywords), &arg,
                                         &strict))
            return nullptr;
        // As open() has it: str, bytes or os.PathLike, no zero byte, and the
        // os.fspath() of the argument as the failure's filename.
        py_ref fspath(PyOS_FSPath(arg));
        if (!fspath) return nullptr;
        std::string path;
        {
            PyObject* encoded = nullptr;
            if (!PyUnicode_FSConverter(fspath.get(), &encoded)) return nullptr;
            const py_ref bytes(encoded);
            path.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        }

        int open_errno = 0;
        std::unique_ptr<recording_data> data;
        try {
            unlocked([&] {
                // The failure says why the path does not open; a FIFO's
                // open waits for its writer, as any reader's does.
                try {
                    data = std::make_unique<recording_data>(path, strict != 0);
                } catch (const marlox_file_error& e) {
                    if (e.kind() != marlox_failure::open_file) throw;
                    open_errno = e.error_number();
                }
            });
        } catch (abi::__forced_unwind&) {
            // The thread ends without the lock: it must not touch a Python object.
            (void)fspath.release();
            throw;
        }
        if (open_errno != 0) {
            errno = open_errno;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.get());
        }
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<recording_object*>(self)->data = data.release();
        return self;
    });
}

void recording_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    recording_data* data = std::exchange(reinterpret_cast<recording_object*>(self)->data, nullptr);
    // Giving back the pages of a big recording takes a while; other threads
    // may run meanwhile.
    if (data && data->samples && data->samples->size() >= unlocked_samples) {
        Py_BEGIN_ALLOW_THREADS
        delete data;
        Py_END_ALLOW_THREADS
    } else {
        delete data;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

recording_data& data_of(PyObject* self) { return *reinterpret_cast<recording_object*>(self)->data; }

// field_words(): {key: words} for the fields of the summary (name, unit,
// time_unit, interval, time_offset) that do not read.
PyObject* recording_field_words(PyObject* self, PyObject*) {
    py_ref out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [key, words] : data_of(self).words) {
        py_ref text(PyUnicode_DecodeUTF8(words.data(), static_cast<Py_ssize_t>(words.size()), "replace"));
        if (!text || PyDict_SetItemString(out.get(), key, text.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* recording_summary_json(PyObject* self, PyObject*) {
    const std::string& json = data_of(self).summary_json;
    return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

// The lock is released before the mutex is waited for: the thread that
// holds the mutex may need the interpreter lock to finish.

PyObject* recording_info_json(PyObject* self, PyObject*) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        recording_data& data = data_of(self);
        unlocked([&] {
            const std::lock_guard<std::mutex> hold(data.once);
            if (!data.info_json.empty()) return;
            marlox_info::summary whole = data.summary;
            marlox_info::add_value_range(whole, *data.open());
            marlox_info::append_json(data.info_json, whole, marlox_info::json_texts::readable);
        });
        return PyUnicode_FromStringAndSize(data.info_json.data(), static_cast<Py_ssize_t>(data.info_json.size()));
    });
}

// Every sample, decoded on the first call; the file is let go of then, as
// every range is in memory from now on.
PyObject* recording_samples(PyObject* self, PyObject*) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&] {
        recording_data& data = data_of(self);
        unlocked([&] {
            const std::lock_guard<std::mutex> hold(data.once);
            if (data.samples) return;
            auto all = std::make_unique<marlox::sample_vector>(data.count);
            // Its fresh pages taken on several threads first (clearing them
            // is most of the work), then the samples decoded into them; the
            // system's default pages, so that every load costs the same: a
            // huge page tried can be one the host took back (big_buffer.hpp).
            marlox_detail::take_fresh_pages(all->data(), data.count * sizeof(double), false);
            data.open()->read_samples(0, data.count, all->data());
            data.samples = std::move(all);
            if (data.reopens) data.reader.reset();
        });
        return new_block(st, self, nullptr, data.samples->data(), data.count, false);
    });
}

PyObject* recording_time(PyObject* self, PyObject*) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&] {
        const recording_data& data = data_of(self);
        // Either may not read, also without samples.
        const auto [dt, timoff] = data.time_axis();
        const std::size_t count = data.count;
        auto times = std::make_unique<marlox::sample_vector>();
        auto fill = [&] {
            times->resize(count);
            double* const out = times->data();
            marlox_detail::fill_fresh_in_pieces(
                out, count, sizeof(double),
                [=](std::size_t first, std::size_t last) {
                    marlox_detail::fill_sample_times(out + first, first, last - first, dt, timoff);
                },
                false);
        };
        if (count >= unlocked_samples)
            unlocked(fill);
        else
            fill();
        double* dst = times->data();
        return new_block(st, nullptr, std::move(times), dst, count, false);
    });
}

// A writable one-dimensional float64 buffer of the caller's, given back on
// every way out but the end of the thread without the lock (abandon()).
struct out_buffer {
    Py_buffer view{};
    bool held = false;
    bool abandoned = false;
    void abandon() noexcept { abandoned = true; }
    ~out_buffer() {
        if (held && !abandoned) PyBuffer_Release(&view);
    }
};

bool is_double_format(const char* format);

// Parses (first, out) and takes out's buffer; the range [first, first +
// len(out)) must lie within the `count` samples (IndexError otherwise).
bool range_arguments(PyObject* args, std::size_t count, std::uint64_t& first, out_buffer& out) {
    Py_ssize_t at = 0;
    PyObject* target = nullptr;
    if (!PyArg_ParseTuple(args, "nO", &at, &target)) return false;
    if (at < 0) {
        PyErr_SetString(PyExc_IndexError, "the first sample must not be negative");
        return false;
    }
    const auto start = static_cast<std::uint64_t>(at);
    if (PyObject_GetBuffer(target, &out.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    out.held = true;
    if (out.view.ndim != 1 || out.view.itemsize != sizeof(double) || !is_double_format(out.view.format)) {
        PyErr_SetString(PyExc_TypeError, "the output must be a one-dimensional float64 buffer");
        return false;
    }
    const auto n = static_cast<std::uint64_t>(out.view.shape[0]);
    if (start > count || n > count - start) {
        PyErr_Format(PyExc_IndexError, "samples %llu to %llu are beyond the %zu of the channel",
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + n), count);
        return false;
    }
    first = start;
    return true;
}

// fill_samples(first, out): samples first .. first + len(out) - 1 into out,
// from the decoded samples when they are there, else from the file, which
// stays open for the next range.
PyObject* recording_fill_samples(PyObject* self, PyObject* args) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        recording_data& data = data_of(self);
        out_buffer out;
        std::uint64_t first = 0;
        if (!range_arguments(args, data.count, first, out)) return nullptr;
        auto* dst = static_cast<double*>(out.view.buf);
        const auto n = static_cast<std::size_t>(out.view.shape[0]);
        try {
            // The file is read without either lock: a slow disk stops
            // neither the other threads nor other ranges of this file.
            unlocked([&] {
                std::shared_ptr<const marlox_bounded> reader;
                {
                    const std::lock_guard<std::mutex> hold(data.once);
                    if (data.samples) {
                        if (n) std::memcpy(dst, data.samples->data() + first, n * sizeof(double));
                        return;
                    }
                    reader = data.open();
                }
                reader->read_samples(first, n, dst);
            });
        } catch (abi::__forced_unwind&) {
            out.abandon();
            throw;
        }
        Py_RETURN_NONE;
    });
}

// fill_time(first, out): the times of those samples, from the keys alone.
PyObject* recording_fill_time(PyObject* self, PyObject* args) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        const recording_data& data = data_of(self);
        out_buffer out;
        std::uint64_t first = 0;
        if (!range_arguments(args, data.count, first, out)) return nullptr;
        const auto [dt, timoff] = data.time_axis();
        auto* dst = static_cast<double*>(out.view.buf);
        const auto n = static_cast<std::size_t>(out.view.shape[0]);
        auto fill = [&] { marlox_detail::fill_sample_times(dst, first, n, dt, timoff); };
        try {
            if (n >= unlocked_samples)
                unlocked(fill);
            else
                fill();
        } catch (abi::__forced_unwind&) {
            out.abandon();
            throw;
        }
        Py_RETURN_NONE;
    });
}

// overview(first, count, bins, time, first, last, minimum, maximum,
// minimum_at, maximum_at): the overview of samples first .. first + count -
// 1 in `bins` bins (marlox_bounded::overview) into writable buffers of
// `bins` entries, float64 but for the positions (int64), each of them None
// when not wanted; time gets the time of each bin's first sample. The file
// is read without either lock.
PyObject* recording_overview(PyObject* self, PyObject* args) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        recording_data& data = data_of(self);
        Py_ssize_t at = 0, n = 0, bins = 0;
        PyObject* targets[7];
        if (!PyArg_ParseTuple(args, "nnnOOOOOOO", &at, &n, &bins, &targets[0], &targets[1], &targets[2],
                              &targets[3], &targets[4], &targets[5], &targets[6]))
            return nullptr;
        if (at < 0 || n < 0 || static_cast<std::size_t>(at) > data.count ||
            static_cast<std::size_t>(n) > data.count - static_cast<std::size_t>(at)) {
            PyErr_Format(PyExc_IndexError, "samples %zd to %zd are beyond the %zu of the channel", at, at + n,
                         data.count);
            return nullptr;
        }
        if (bins < 1 && n > 0) {
            PyErr_SetString(PyExc_ValueError, "an overview needs at least one bin");
            return nullptr;
        }
        out_buffer outs[7];
        void* dst[7] = {};
        for (int k = 0; k < 7; ++k) {
            if (targets[k] == Py_None) continue;
            out_buffer& o = outs[k];
            if (PyObject_GetBuffer(targets[k], &o.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
                return nullptr;
            o.held = true;
            // The positions are int64 ("q", or "l" where a long has 8 bytes).
            const bool positions = k >= 5;
            const char* f = o.view.format ? o.view.format : "";
            if (*f == '<' || *f == '=' || *f == '@') ++f;
            const bool type_ok = positions ? (std::strcmp(f, "q") == 0 || (std::strcmp(f, "l") == 0 && sizeof(long) == 8))
                                           : std::strcmp(f, "d") == 0;
            if (o.view.ndim != 1 || o.view.itemsize != 8 || !type_ok || o.view.shape[0] != bins) {
                PyErr_Format(PyExc_TypeError, "overview(): output %d must be a one-dimensional %s buffer of %zd", k,
                             positions ? "int64" : "float64", bins);
                return nullptr;
            }
            dst[k] = o.view.buf;
        }
        std::pair<double, double> axis{};
        if (dst[0]) axis = data.time_axis();
        const auto first = static_cast<std::uint64_t>(at);
        const auto count = static_cast<std::size_t>(n);
        const auto nbins = static_cast<std::size_t>(std::max<Py_ssize_t>(bins, 0));
        marlox_bounded::overview_bins o;
        o.first = static_cast<double*>(dst[1]);
        o.last = static_cast<double*>(dst[2]);
        o.minimum = static_cast<double*>(dst[3]);
        o.maximum = static_cast<double*>(dst[4]);
        o.minimum_at = static_cast<std::uint64_t*>(dst[5]);
        o.maximum_at = static_cast<std::uint64_t*>(dst[6]);
        try {
            unlocked([&] {
                std::shared_ptr<const marlox_bounded> reader;
                {
                    const std::lock_guard<std::mutex> hold(data.once);
                    reader = data.open();
                }
                reader->overview(first, count, nbins, o);
                if (auto* times = static_cast<double*>(dst[0])) {
                    for (std::size_t k = 0; k < nbins; ++k) {
                        const auto start = static_cast<unsigned __int128>(k) * count / nbins;
                        times[k] = marlox_detail::sample_time(first + static_cast<std::uint64_t>(start), axis.first,
                                                              axis.second);
                    }
                }
            });
        } catch (abi::__forced_unwind&) {
            for (out_buffer& b : outs) b.abandon();
            throw;
        }
        Py_RETURN_NONE;
    });
}

// write_table(path): marlox-convert's table (9 decimals, 25 columns) block
// by block from the file.
PyObject* recording_write_table(PyObject* self, PyObject* arg) {
    core_state* st = type_state(Py_TYPE(self));
    if (!st) return nullptr;
    return guarded(st->reader_error, [&]() -> PyObject* {
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(arg, &encoded)) return nullptr;
        py_ref bytes(encoded);
        std::string path(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        recording_data& data = data_of(self);
        try {
            unlocked([&] {
                std::shared_ptr<const marlox_bounded> reader;
                {
                    const std::lock_guard<std::mutex> hold(data.once);
                    reader = data.open();
                }
                reader->write_data(std::move(path), 9, 25);
            });
        } catch (abi::__forced_unwind&) {
            (void)bytes.release();
            throw;
        }
        Py_RETURN_NONE;
    });
}

// time_axis(): (interval, offset) as the reader reads them, None for one
// that does not read; a NaN keeps its sign and payload, which the summary's
// text ("nan") does not.
PyObject* recording_time_axis(PyObject* self, PyObject*) {
    const recording_data& data = data_of(self);
    auto number = [](const std::optional<double>& v) -> PyObject* {
        if (v) return PyFloat_FromDouble(*v);
        Py_RETURN_NONE;
    };
    PyObject* dt = number(data.summary.interval.value);
    if (!dt) return nullptr;
    PyObject* timoff = number(data.summary.time_offset.value);
    if (!timoff) {
        Py_DECREF(dt);
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, dt, timoff);
    Py_DECREF(dt);
    Py_DECREF(timoff);
    return pair;
}

// close(): lets go of the file (a read already under way keeps it until it
// ends); the next read that needs it opens it again. An input read whole
// (not a regular file) is kept: it holds no descriptor.
PyObject* recording_close(PyObject* self, PyObject*) {
    recording_data& data = data_of(self);
    if (!data.reopens) Py_RETURN_NONE;
    std::shared_ptr<const marlox_bounded> last;
    Py_BEGIN_ALLOW_THREADS
    {
        const std::lock_guard<std::mutex> hold(data.once);
        last = std::move(data.reader);
    }
    last.reset();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

Py_ssize_t recording_length(PyObject* self) { return static_cast<Py_ssize_t>(data_of(self).count); }

PyMethodDef recording_methods[] = {
    {"summary_json", recording_summary_json, METH_NOARGS, nullptr},
    {"field_words", recording_field_words, METH_NOARGS, nullptr},
    {"info_json", recording_info_json, METH_NOARGS, nullptr},
    {"samples", recording_samples, METH_NOARGS, nullptr},
    {"time", recording_time, METH_NOARGS, nullptr},
    {"fill_samples", recording_fill_samples, METH_VARARGS, nullptr},
    {"fill_time", recording_fill_time, METH_VARARGS, nullptr},
    {"overview", recording_overview, METH_VARARGS, nullptr},
    {"write_table", recording_write_table, METH_O, nullptr},
    {"time_axis", recording_time_axis, METH_NOARGS, nullptr},
    {"close", recording_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot recording_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(recording_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(recording_dealloc)},
    {Py_tp_methods, recording_methods},
    {Py_sq_length, reinterpret_cast<void*>(recording_length)},
    {0, nullptr},
};

PyType_Spec recording_spec = {
    .name = "marloxio._core.Recording",
    .basicsize = sizeof(recording_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = recording_slots,
};

// ---------------------------------------------------------------------------
// merge(sources): the merged rows as numbers

bool is_double_format(const char* format) {
    if (!format) return false;
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    return std::strcmp(format, "d") == 0;
}

// Buffers taken from the arguments, given back on every way out but the
// end of the thread without the lock (abandon()).
struct buffer_list {
    std::vector<Py_buffer> views;
    bool abandoned = false;
    void abandon() noexcept { abandoned = true; }
    ~buffer_list() {
        if (abandoned) return;
        for (Py_buffer& v : views) PyBuffer_Release(&v);
    }
};

// sources: a sequence of (samples, interval, offset), samples any
// one-dimensional contiguous float64 buffer. Returns (times, values): blocks
// of the row times and of one column per channel, one after the other.
PyObject* core_merge(PyObject* module, PyObject* arg) {
    core_state* st = module_state(module);
    return guarded(PyExc_ValueError, [&]() -> PyObject* {
        py_ref seq(PySequence_Fast(arg, "merge() takes a sequence of (samples, interval, offset)"));
        if (!seq) return nullptr;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        buffer_list buffers;
        buffers.views.reserve(static_cast<std::size_t>(n));
        std::vector<marlox_merge::row_source> sources;
        sources.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), k);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
                PyErr_SetString(PyExc_TypeError, "merge() takes a sequence of (samples, interval, offset)");
                return nullptr;
            }
            Py_buffer view;
            if (PyObject_GetBuffer(PyTuple_GET_ITEM(item, 0), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
                return nullptr;
            buffers.views.push_back(view);
            if (view.ndim != 1 || view.itemsize != sizeof(double) || !is_double_format(view.format)) {
                PyErr_SetString(PyExc_TypeError, "merge(): samples must be a one-dimensional float64 buffer");
                return nullptr;
            }
            const double dt = PyFloat_AsDouble(PyTuple_GET_ITEM(item, 1));
            if (dt == -1.0 && PyErr_Occurred()) return nullptr;
            const double timoff = PyFloat_AsDouble(PyTuple_GET_ITEM(item, 2));
            if (timoff == -1.0 && PyErr_Occurred()) return nullptr;
            sources.push_back({static_cast<const double*>(view.buf), static_cast<std::uint64_t>(view.shape[0]), dt,
                               timoff});
        }

        marlox_merge::row_table table;
        try {
            unlocked([&] { table = marlox_merge::merge_rows(sources); });
        } catch (abi::__forced_unwind&) {
            // The thread ends without the lock: it must not touch a Python object.
            buffers.abandon();
            (void)seq.release();
            throw;
        }
        const std::size_t rows = table.rows;
        auto times = std::make_unique<marlox::sample_vector>(std::move(table.times));
        auto values = std::make_unique<marlox::sample_vector>(std::move(table.values));
        double* times_data = times->data();
        double* values_data = values->data();
        const std::size_t cells = values->size();
        const py_ref times_block(new_block(st, nullptr, std::move(times), times_data, rows, true));
        if (!times_block) return nullptr;
        const py_ref values_block(new_block(st, nullptr, std::move(values), values_data, cells, true));
        if (!values_block) return nullptr;
        return PyTuple_Pack(2, times_block.get(), values_block.get());
    });
}

// ---------------------------------------------------------------------------
// The module

PyMethodDef core_methods[] = {
    {"merge", core_merge, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int core_exec(PyObject* module) {
    core_state* st = module_state(module);
    st->reader_error = PyErr_NewException("marloxio._core.ReaderError", PyExc_ValueError, nullptr);
    if (!st->reader_error) return -1;
    if (PyModule_AddObjectRef(module, "ReaderError", st->reader_error) < 0) return -1;
    st->block_type = PyType_FromModuleAndSpec(module, &block_spec, nullptr);
    if (!st->block_type) return -1;
    if (PyModule_AddObjectRef(module, "Block", st->block_type) < 0) return -1;
    st->recording_type = PyType_FromModuleAndSpec(module, &recording_spec, nullptr);
    if (!st->recording_type) return -1;
    if (PyModule_AddObjectRef(module, "Recording", st->recording_type) < 0) return -1;
    return 0;
}

int core_traverse(PyObject* module, visitproc visit, void* arg) {
    core_state* st = module_state(module);
    Py_VISIT(st->recording_type);
    Py_VISIT(st->block_type);
    Py_VISIT(st->reader_error);
    return 0;
}

int core_clear(PyObject* module) {
    core_state* st = module_state(module);
    Py_CLEAR(st->recording_type);
    Py_CLEAR(st->block_type);
    Py_CLEAR(st->reader_error);
    return 0;
}

void core_free(void* module) { core_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
    {0, nullptr},
};

PyModuleDef core_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "marloxio._core",
    .m_doc = nullptr,
    .m_size = sizeof(core_state),
    .m_methods = core_methods,
    .m_slots = core_slots,
    .m_traverse = core_traverse,
    .m_clear = core_clear,
    .m_free = core_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&core_module); }
