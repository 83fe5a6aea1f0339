// The Python extension module marlox: the type marlox.marlox, one reader per
// instance, written directly against the CPython 3.11 C API.
//
// An instance reads its file whole and checks it at construction, as the
// reader class marlox loads a file (the same failures, in the same order),
// through marlox_bounded holding the file's bytes; the samples are decoded
// from those bytes on request, straight into each answer, instead of into
// the class's datmes_ first and copied from there.
//
// Every method calls exactly one reader operation and puts its answer into
// new Python objects: texts as bytes, numbers as float, sequences as list
// (or, for channel_array/time_array, as new numpy float64 arrays). Every
// reader failure is turned into a Python exception by one translator,
// raise_current_failure(), and gets a traceback entry named after the
// operation, "marlox.marlox.<operation>". No C++ exception leaves this file,
// but for the forced unwinding that ends a thread (below).
//
// The interpreter lock is released while a reader is constructed (reading
// and decoding the file touch no Python object) and while print writes its
// table, so that a thread pool can load many files at once. Queries and
// destruction keep the lock. A thread that wants the lock back after the
// interpreter has begun to shut down is ended by the interpreter with
// pthread_exit, which unwinds the stack as an exception (abi::__forced_unwind)
// that must pass through unchanged: caught and dropped, it aborts the process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <marlox/bounded.hpp>      // marlox_bounded: the file held whole, samples on request
#include <marlox/write_error.hpp>  // marlox_write_error

#include "big_buffer.hpp"  // fill_fresh_in_pieces, take_fresh_pages
#include "raw_format.hpp"  // sample_time, fill_sample_times

namespace {

// ---------------------------------------------------------------------------
// Process-wide state, written only by the module's creation and execution
// steps (under the import machinery, with the interpreter lock held).

struct process_state {
    bool interpreter_known = false;
    std::int64_t interpreter = -1;  // the interpreter that first created the module
    PyObject* module = nullptr;     // strong: the module lives for the rest of the process
    PyObject* dict = nullptr;       // the module's namespace, borrowed from module
    PyObject* builtins = nullptr;   // strong
    PyObject* numpy = nullptr;      // strong: the package the execution step imported

    // Interned attribute names.
    PyObject* s_rawfile = nullptr;
    PyObject* s_marlox = nullptr;
    PyObject* s_numpy = nullptr;
    PyObject* s_np = nullptr;
    PyObject* s_re = nullptr;
    PyObject* s_test = nullptr;
    PyObject* s_empty = nullptr;
    PyObject* s_errno = nullptr;
    PyObject* s_reduce = nullptr;
    PyObject* s_reduce_ex = nullptr;
    PyObject* s_setstate = nullptr;
};

process_state state;

// The file name shown in traceback entries; the line is that of the C++
// function that failed.
constexpr const char* traceback_file = "marlox.cpp";

// ---------------------------------------------------------------------------
// Failures

// Adds a traceback entry for `funcname` to the pending exception, as if a
// Python function of that name had raised it: an empty code object, a frame
// on the module's namespace, and the entry itself. A failure to build the
// entry is dropped; the original exception matters more.
void add_traceback(const char* funcname, int lineno) noexcept {
    if (!state.dict) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(traceback_file, funcname, lineno);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, state.dict, nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// A reader message as a Python text. Messages are bytes (an output path may
// hold any byte), so they are decoded like file names, as os.fsdecode does.
PyObject* message_text(const char* what) noexcept {
    return PyUnicode_DecodeFSDefault(what ? what : "Unknown exception");
}

void set_error(PyObject* exc_type, const char* what) noexcept {
    PyObject* text = message_text(what);
    if (!text) return;  // the decoding's own error stays pending
    PyErr_SetObject(exc_type, text);
    Py_DECREF(text);
}

// An output file that cannot be written: OSError of the class that Python
// gives the system's error number (FileNotFoundError for ENOENT,
// IsADirectoryError, PermissionError, ... all subclasses of OSError), with
// `errno` set. Its only argument is the reader's message, so str() is
// exactly "cannot write 'PATH': REASON", as for every other failure.
void set_write_error(const marlox_write_error& e) noexcept {
    PyObject* text = message_text(e.what());
    if (!text) return;
    PyObject* err = PyLong_FromLong(e.error_number());
    PyObject* probe = err ? PyObject_CallFunctionObjArgs(PyExc_OSError, err, text, nullptr) : nullptr;
    PyObject* exc = probe ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(probe)), text) : nullptr;
    if (exc && PyObject_SetAttr(exc, state.s_errno, err) == 0)
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    else if (!PyErr_Occurred())
        PyErr_SetObject(PyExc_OSError, text);
    Py_XDECREF(exc);
    Py_XDECREF(probe);
    Py_XDECREF(err);
    Py_DECREF(text);
}

// The translator: called inside a catch block, it maps the failure being
// handled to its Python exception by kind, the first matching kind deciding.
// A Python exception already pending stays, and the failure is dropped.
void raise_current_failure() noexcept {
    try {
        if (PyErr_Occurred()) return;
        throw;
    } catch (const std::bad_alloc& e) {
        set_error(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const marlox_write_error& e) {
        set_write_error(e);
    } catch (const std::ios_base::failure& e) {
        set_error(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        set_error(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        set_error(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        set_error(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Runs one operation of the type: `body` returns a new reference, or null
// with a Python exception set, or throws. Any failure gets the operation's
// traceback entry.
template <class body_type>
PyObject* run_operation(const char* funcname, int lineno, body_type&& body) {
    PyObject* result = nullptr;
    try {
        result = body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current_failure();
    }
    if (!result) add_traceback(funcname, lineno);
    return result;
}

// Rethrows a failure caught while the interpreter lock was released, now
// that it is held again.
void rethrow_if(const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Conversions

// A path argument as bytes: a bytearray (or subclass) gives its current
// content; anything else goes through PyBytes_AsStringAndSize, which takes
// bytes and its subclasses and raises TypeError for the rest, str included.
// The whole length is kept, zero bytes included. False with an exception set.
bool path_bytes(PyObject* arg, std::string& path) {
    if (PyByteArray_Check(arg)) {
        path.assign(PyByteArray_AS_STRING(arg), static_cast<std::size_t>(PyByteArray_GET_SIZE(arg)));
        return true;
    }
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return false;
    path.assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* new_bytes(const std::string& text) {
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A list of the floats value(0) .. value(count - 1), allocated at its final
// length and filled in order.
template <class value_type>
PyObject* new_float_list(std::size_t count, value_type&& value) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return nullptr;
    try {
        for (std::size_t k = 0; k < count; ++k) {
            PyObject* item = PyFloat_FromDouble(value(k));
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
        }
    } catch (...) {
        Py_DECREF(list);
        throw;
    }
    return list;
}

bool is_double_format(const char* format) {
    if (!format) return false;
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    return std::strcmp(format, "d") == 0;
}

// A new one-dimensional numpy float64 array of `count` elements, made by
// numpy.empty and filled through the buffer protocol by fill(double*), so
// the module needs no numpy headers and works with numpy 1 and 2 alike.
template <class fill_type>
PyObject* new_float64_array(std::size_t count, fill_type&& fill) {
    PyObject* numpy = state.numpy ? Py_NewRef(state.numpy) : PyImport_ImportModule("numpy");
    if (!numpy) return nullptr;
    PyObject* empty = PyObject_GetAttr(numpy, state.s_empty);
    Py_DECREF(numpy);
    if (!empty) return nullptr;
    PyObject* array = PyObject_CallFunction(empty, "nO", static_cast<Py_ssize_t>(count),
                                            reinterpret_cast<PyObject*>(&PyFloat_Type));
    Py_DECREF(empty);
    if (!array) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    if (view.ndim != 1 || view.itemsize != sizeof(double) || !is_double_format(view.format) ||
        view.len != static_cast<Py_ssize_t>(count * sizeof(double))) {
        PyBuffer_Release(&view);
        Py_DECREF(array);
        PyErr_SetString(PyExc_TypeError, "numpy.empty did not give a one-dimensional float64 array");
        return nullptr;
    }
    try {
        if (count > 0) fill(static_cast<double*>(view.buf));
    } catch (...) {
        PyBuffer_Release(&view);
        Py_DECREF(array);
        throw;
    }
    PyBuffer_Release(&view);
    return array;
}

// ---------------------------------------------------------------------------
// The reader of an instance

// Address space claimed and never touched: mapped on its own, it is given
// pages only where it is written, so it costs no memory.
class untouched_block {
public:
    explicit untouched_block(std::size_t bytes) : bytes_(bytes) {
        if (bytes_ == 0) return;
        block_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block_ == MAP_FAILED) throw std::bad_alloc();
    }
    ~untouched_block() {
        if (bytes_ != 0) ::munmap(block_, bytes_);
    }
    untouched_block(const untouched_block&) = delete;
    untouched_block& operator=(const untouched_block&) = delete;

private:
    std::size_t bytes_;
    void* block_ = nullptr;
};

// The file read whole (its bytes held, the file closed) and checked as the
// marlox class loads it; then the room the class fills with the decoded
// samples, claimed as the class claims it but left untouched, so that a file
// whose samples the memory cannot hold still fails to load (MemoryError),
// while every answer decodes straight from the file's bytes.
struct loaded_channel {
    static constexpr marlox_bounded::options rules{.whole_file = true};

    explicit loaded_channel(std::string path) : file(std::move(path), rules), room(room_bytes(file)) {}

    static std::size_t room_bytes(const marlox_bounded& f) {
        const std::size_t count = f.get_sample_count();
        if (count > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
        return count * sizeof(double);
    }

    marlox_bounded file;
    untouched_block room;
};

// The samples of a channel that has some: the class's get_data() refuses
// a channel without samples, and so does every answer made of them.
std::size_t samples_of(const marlox_bounded& file) {
    const std::size_t count = file.get_sample_count();
    if (count == 0) throw std::runtime_error("datmes_.size() > 0");
    return count;
}

// ---------------------------------------------------------------------------
// The type marlox.marlox

struct marlox_object {
    PyObject_HEAD
    loaded_channel* rawit;  // the reader this instance owns; set once construction completed
};

// An instance whose construction failed has no reader, yet a subclass's
// __del__ still runs on it and may call a method, or even keep the instance.
const marlox_bounded& reader_of(PyObject* self) {
    const loaded_channel* reader = reinterpret_cast<marlox_object*>(self)->rawit;
    if (!reader) throw std::runtime_error("rawit != nullptr");
    return reader->file;
}

PyObject* argument_count_error(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "__cinit__",
                 "exactly", static_cast<Py_ssize_t>(1), "", given);
    return nullptr;
}

// Binds the constructor's single parameter `rawfile` (a borrowed reference),
// or raises the argument error and returns null.
PyObject* bind_rawfile(PyObject* args, PyObject* kwds) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwds) {
        if (nargs != 1) return argument_count_error(nargs);
        return PyTuple_GET_ITEM(args, 0);
    }
    if (nargs > 1) return argument_count_error(nargs);
    PyObject* rawfile;
    if (nargs == 1) {
        rawfile = PyTuple_GET_ITEM(args, 0);
    } else {
        rawfile = PyDict_GetItemWithError(kwds, state.s_rawfile);
        if (!rawfile) return PyErr_Occurred() ? nullptr : argument_count_error(0);
    }
    // Every keyword but the `rawfile` just taken is an error; the first one
    // in dictionary order decides which.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__cinit__");
            return nullptr;
        }
        const bool is_rawfile = key == state.s_rawfile || PyUnicode_Compare(key, state.s_rawfile) == 0;
        if (is_rawfile && nargs == 0) continue;
        if (is_rawfile)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "__cinit__", key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__cinit__", key);
        return nullptr;
    }
    return rawfile;
}

// Binds the argument, converts the path and constructs the reader with the
// interpreter lock released. Null with an exception set on failure.
loaded_channel* construct_reader(PyObject* args, PyObject* kwds) {
    PyObject* rawfile = bind_rawfile(args, kwds);
    if (!rawfile) return nullptr;
    std::string path;
    if (!path_bytes(rawfile, path)) return nullptr;
    loaded_channel* reader = nullptr;
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        reader = new loaded_channel(std::move(path));
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    rethrow_if(failure);
    return reader;
}

PyObject* marlox_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    loaded_channel* reader = nullptr;
    try {
        reader = construct_reader(args, kwds);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current_failure();
    }
    if (!reader) {
        add_traceback("marlox.marlox.__cinit__", __LINE__);
        Py_DECREF(self);  // its destruction finds rawit null
        return nullptr;
    }
    reinterpret_cast<marlox_object*>(self)->rawit = reader;
    return self;
}

void marlox_dealloc(PyObject* self) {
    // A subclass's __del__ runs first; if it resurrected the instance, stop.
    if (Py_TYPE(self)->tp_finalize && !PyObject_GC_IsFinalized(self) && Py_TYPE(self)->tp_dealloc == marlox_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    delete reinterpret_cast<marlox_object*>(self)->rawit;
    PyErr_Restore(type, value, tb);
    Py_TYPE(self)->tp_free(self);
}

PyObject* marlox_channel_name(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.channel_name", __LINE__,
                         [&] { return new_bytes(reader_of(self).get_name()); });
}

PyObject* marlox_unit(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.unit", __LINE__, [&] { return new_bytes(reader_of(self).get_unit()); });
}

PyObject* marlox_dt(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.dt", __LINE__, [&] { return PyFloat_FromDouble(reader_of(self).get_dt()); });
}

PyObject* marlox_time_unit(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.time_unit", __LINE__,
                         [&] { return new_bytes(reader_of(self).get_temp_unit()); });
}

PyObject* marlox_get_time(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.get_time", __LINE__, [&] {
        // get_time's order: the interval, then the offset.
        const marlox_bounded& reader = reader_of(self);
        const double dt = reader.get_dt();
        const double timoff = reader.get_time_offset();
        return new_float_list(reader.get_sample_count(),
                              [=](std::size_t t) { return marlox_detail::sample_time(t, dt, timoff); });
    });
}

PyObject* marlox_get_channel(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.get_channel", __LINE__, [&] {
        const marlox_bounded& reader = reader_of(self);
        const std::size_t count = samples_of(reader);
        // Decoded a piece at a time, each piece turned into floats while it
        // is in the cache.
        constexpr std::size_t piece = 4096;
        double values[piece];
        return new_float_list(count, [&](std::size_t k) {
            if (k % piece == 0) reader.read_samples(k, std::min(piece, count - k), values);
            return values[k % piece];
        });
    });
}

PyObject* marlox_print(PyObject* self, PyObject* csvfile) {
    return run_operation("marlox.marlox.print", __LINE__, [&]() -> PyObject* {
        std::string path;
        if (!path_bytes(csvfile, path)) return nullptr;
        path.resize(std::strlen(path.c_str()));  // the path ends before its first zero byte
        const marlox_bounded& reader = reader_of(self);
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        try {
            reader.write_data(std::move(path), 9, 25);
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        rethrow_if(failure);
        Py_RETURN_NONE;
    });
}

PyObject* marlox_channel_array(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.channel_array", __LINE__, [&] {
        const marlox_bounded& reader = reader_of(self);
        const std::size_t count = samples_of(reader);
        // Decoded straight into numpy's fresh pages, taken first on several
        // threads (clearing them is most of the work), then decoded on
        // several threads.
        return new_float64_array(count, [&](double* dst) {
            marlox_detail::take_fresh_pages(dst, count * sizeof(double));
            reader.read_samples(0, count, dst);
        });
    });
}

// The times go straight into the array, computed as get_time computes them
// (one multiplication and one addition per sample, no running sum): a
// temporary vector of fresh pages would cost more than the array itself.
PyObject* marlox_time_array(PyObject* self, PyObject*) {
    return run_operation("marlox.marlox.time_array", __LINE__, [&] {
        const marlox_bounded& reader = reader_of(self);
        // get_time's order: the interval, then the offset, both read (and
        // able to fail) also for a channel without samples.
        const double dt = reader.get_dt();
        const double timoff = reader.get_time_offset();
        const std::size_t count = reader.get_sample_count();
        // In pieces on several threads, as channel_array decodes.
        return new_float64_array(count, [&](double* dst) {
            marlox_detail::fill_fresh_in_pieces(dst, count, sizeof(double), [=](std::size_t first, std::size_t last) {
                marlox_detail::fill_sample_times(dst + first, first, last - first, dt, timoff);
            });
        });
    });
}

// Pickling and copying are refused: an instance is its file, read once.
PyObject* refuse_pickling(const char* funcname, int lineno) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    add_traceback(funcname, lineno);
    return nullptr;
}

PyObject* marlox_reduce(PyObject*, PyObject*) { return refuse_pickling("marlox.marlox.__reduce__", __LINE__); }

PyObject* marlox_setstate(PyObject*, PyObject*) { return refuse_pickling("marlox.marlox.__setstate__", __LINE__); }

PyMethodDef marlox_methods[] = {
    {"channel_name", marlox_channel_name, METH_NOARGS, nullptr},
    {"unit", marlox_unit, METH_NOARGS, nullptr},
    {"dt", marlox_dt, METH_NOARGS, nullptr},
    {"time_unit", marlox_time_unit, METH_NOARGS, nullptr},
    {"get_time", marlox_get_time, METH_NOARGS, nullptr},
    {"get_channel", marlox_get_channel, METH_NOARGS, nullptr},
    {"print", marlox_print, METH_O, nullptr},
    {"__reduce__", marlox_reduce, METH_NOARGS, nullptr},
    {"__setstate__", marlox_setstate, METH_O, nullptr},
    {"channel_array", marlox_channel_array, METH_NOARGS, nullptr},
    {"time_array", marlox_time_array, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type's unnamed slots stay zero: the interpreter's defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject marlox_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "marlox.marlox",
    .tp_basicsize = sizeof(marlox_object),
    .tp_itemsize = 0,
    .tp_dealloc = marlox_dealloc,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = marlox_methods,
    .tp_new = marlox_new,
};
#pragma GCC diagnostic pop

// Pickling goes through object.__reduce_ex__, which calls the type's own
// __reduce__; check that the type has both refusing methods and keeps the
// base object's __reduce_ex__.
int setup_pickling_refusal(PyTypeObject* type) {
    PyObject* reduce = PyDict_GetItemWithError(type->tp_dict, state.s_reduce);
    PyObject* setstate = reduce ? PyDict_GetItemWithError(type->tp_dict, state.s_setstate) : nullptr;
    PyObject* own_reduce_ex = setstate ? PyObject_GetAttr(reinterpret_cast<PyObject*>(type), state.s_reduce_ex) : nullptr;
    PyObject* base_reduce_ex =
        own_reduce_ex ? PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), state.s_reduce_ex) : nullptr;
    const bool ok = base_reduce_ex && own_reduce_ex == base_reduce_ex;
    Py_XDECREF(own_reduce_ex);
    Py_XDECREF(base_reduce_ex);
    if (ok) return 0;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
    return -1;
}

// ---------------------------------------------------------------------------
// The module

int intern_names() {
    struct entry {
        PyObject** slot;
        const char* text;
    };
    const entry names[] = {
        {&state.s_rawfile, "rawfile"}, {&state.s_marlox, "marlox"},
        {&state.s_numpy, "numpy"},     {&state.s_np, "np"},
        {&state.s_re, "re"},           {&state.s_test, "__test__"},
        {&state.s_empty, "empty"},     {&state.s_errno, "errno"},
        {&state.s_reduce, "__reduce__"}, {&state.s_reduce_ex, "__reduce_ex__"},
        {&state.s_setstate, "__setstate__"},
    };
    for (const entry& e : names) {
        if (*e.slot) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (!*e.slot) return -1;
    }
    return 0;
}

// The build's "major.minor" against the running interpreter's version text,
// both cut to three characters: a difference in the first or third
// character is warned about; the import goes on unless warnings are errors.
int check_binary_version() {
    char ctversion[4], rtversion[4];
    PyOS_snprintf(ctversion, sizeof ctversion, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(rtversion, sizeof rtversion, "%s", Py_GetVersion());
    if (ctversion[0] == rtversion[0] && ctversion[2] == rtversion[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  ctversion, "marlox", rtversion);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Stores `value` (a new reference, or null after a failed call) in the
// module's namespace under `name`.
int store_new(PyObject* name, PyObject* value) {
    if (!value) return -1;
    const int rc = PyDict_SetItem(state.dict, name, value);
    Py_DECREF(value);
    return rc;
}

// Execution steps 3 to 9; any failure returns -1, mostly with an exception.
int fill_module(PyObject* module) {
    state.dict = PyModule_GetDict(module);
    if (!state.dict) return -1;
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) return -1;
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyDict_SetItemString(state.dict, "__builtins__", builtins) < 0) return -1;

    if (intern_names() < 0) return -1;

    PyObject* modules = PyImport_GetModuleDict();
    const int registered = PyDict_Contains(modules, state.s_marlox);
    if (registered < 0) return -1;
    if (!registered && PyDict_SetItem(modules, state.s_marlox, module) < 0) return -1;

    if (PyType_Ready(&marlox_type) < 0) return -1;
    if (PyDict_SetItem(state.dict, state.s_marlox, reinterpret_cast<PyObject*>(&marlox_type)) < 0) return -1;
    if (setup_pickling_refusal(&marlox_type) < 0) return -1;

    PyObject* numpy = PyImport_ImportModuleLevelObject(state.s_numpy, state.dict, nullptr, nullptr, 0);
    if (!numpy) return -1;
    Py_XSETREF(state.numpy, numpy);
    if (PyDict_SetItem(state.dict, state.s_np, numpy) < 0) return -1;
    if (store_new(state.s_re, PyImport_ImportModuleLevelObject(state.s_re, state.dict, nullptr, nullptr, 0)) < 0)
        return -1;
    return store_new(state.s_test, PyDict_New());
}

int marlox_exec(PyObject* module) {
    if (state.module) {
        // A reload or a repeated import hands the recorded module back here.
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'marlox' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_binary_version() < 0) return -1;
    state.module = Py_NewRef(module);
    if (fill_module(module) == 0) return 0;
    add_traceback("init marlox", __LINE__);
    Py_CLEAR(state.module);
    state.dict = nullptr;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init marlox");
    return -1;
}

// Copies the import machinery's module-spec attribute `from` to the namespace entry `to`; a missing
// attribute is skipped, and None only stored where allow_none says so.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return rc;
}

PyObject* marlox_create(PyObject* spec, PyModuleDef*) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (!state.interpreter_known) {
        state.interpreter = current;
        state.interpreter_known = true;
    } else if (state.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (!dict || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

PyMethodDef marlox_module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot marlox_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(marlox_create)},
    {Py_mod_exec, reinterpret_cast<void*>(marlox_exec)},
    {0, nullptr},
};

PyModuleDef marlox_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "marlox",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = marlox_module_methods,
    .m_slots = marlox_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_marlox(void) { return PyModuleDef_Init(&marlox_module); }
