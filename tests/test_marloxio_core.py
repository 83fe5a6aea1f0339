"""marloxio._core on its own: the buffers it hands out, the arguments it
refuses, and its module state, one per interpreter."""

from __future__ import annotations

import ctypes

import numpy as np
import pytest

import marloxio  # noqa: F401  (the installed package, before its core)
from marloxio import _core

from rawfile import EXPECTED, SCENARIOS

from support.processes import run_python


@pytest.fixture
def recording(raw_path):
    return _core.Recording(raw_path(SCENARIOS["int16_voltage"]()))


def test_the_buffers_are_one_dimensional_read_only_float64(recording):
    for block in (recording.samples(), recording.time()):
        view = memoryview(block)
        assert (view.format, view.itemsize, view.ndim, view.shape, view.strides, view.readonly) == \
               ("d", 8, 1, (len(recording),), (8,), True)
        assert view.c_contiguous and view.nbytes == 8 * len(recording)
        with pytest.raises(TypeError, match="read-only"):
            view[0] = 1.0
        # Whoever asks for a writable buffer is refused, not handed the reader's memory.
        get_buffer = ctypes.pythonapi.PyObject_GetBuffer
        get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
        room = (ctypes.c_byte * 256)()  # more than a Py_buffer
        with pytest.raises(BufferError, match="read-only"):
            get_buffer(block, ctypes.addressof(room), 1)  # PyBUF_WRITABLE


def test_the_samples_keep_their_recording_alive(raw_path):
    block = _core.Recording(raw_path(SCENARIOS["float64_raw"]())).samples()
    assert np.frombuffer(block, dtype=np.float64).tolist() == list(EXPECTED["float64_raw"].values)


def test_blocks_are_not_made_by_hand_and_the_types_not_extended():
    with pytest.raises(TypeError):
        _core.Block()
    with pytest.raises(TypeError):
        type("Sub", (_core.Recording,), {})


def test_the_reader_s_failure_is_reader_error_with_its_message_alone(raw_path):
    with pytest.raises(_core.ReaderError) as e:
        _core.Recording(raw_path(b"no keys here"))
    assert isinstance(e.value, ValueError)
    assert e.value.args == ("didn't find any predefined marker => probably not a valid .raw-file",)


@pytest.mark.parametrize("first,out,exc", [
    (0, np.zeros(3), None),
    (1998, np.zeros(2), None),                                     # up to the last sample
    (0, np.zeros(2001), IndexError),                               # one past the end
    (1999, np.zeros(2), IndexError),
    (-1, np.zeros(1), IndexError),
    (0, np.zeros(3, dtype=np.int64), TypeError),                   # not float64
    (0, np.zeros((2, 2)), TypeError),                              # not one-dimensional
    (0, np.zeros(6)[::2], (TypeError, BufferError, ValueError)),   # not contiguous
    (0, np.zeros(3).view(), (BufferError, ValueError)),           # made read-only below
    ("0", np.zeros(3), TypeError),
], ids=["ok", "to_the_end", "past_the_end", "across_the_end", "negative", "int64", "2d", "strided",
        "read_only", "text_first"])
def test_fill_writes_a_range_into_a_float64_buffer_and_refuses_what_it_cannot(recording, request, first, out,
                                                                               exc):
    if request.node.callspec.id == "read_only":
        out.setflags(write=False)
    values = np.frombuffer(recording.samples(), dtype=np.float64)
    times = np.frombuffer(recording.time(), dtype=np.float64)
    for fill, whole in ((recording.fill_samples, values), (recording.fill_time, times)):
        if exc is None:
            fill(first, out)
            assert out.tolist() == whole[first:first + len(out)].tolist()
        else:
            with pytest.raises(exc):
                fill(first, out)


@pytest.mark.parametrize("sources,exc", [
    (None, TypeError),
    ([np.zeros(3)], TypeError),                                   # not a triple
    ([(np.zeros(3, dtype=np.int64), 1.0, 0.0)], TypeError),       # not float64
    ([(np.zeros((2, 2)), 1.0, 0.0)], TypeError),                  # not one-dimensional
    ([(np.zeros(4)[::2], 1.0, 0.0)], (TypeError, BufferError, ValueError)),  # not contiguous
    ([(np.zeros(3), "fast", 0.0)], TypeError),
    ([(np.array([1.0]), float("nan"), 0.0), (np.array([1.0, 2.0]), 1.0, 0.0)], ValueError),  # never meets a row
], ids=["none", "pair", "int64", "2d", "strided", "text_interval", "nan_time"])
def test_merge_refuses_what_it_cannot_take(sources, exc):
    with pytest.raises(exc):
        _core.merge(sources)


def test_merge_of_nothing_and_of_empty_channels_is_no_row():
    for sources in ([], [(np.zeros(0), 1.0, 0.0)] * 2):
        times, values = _core.merge(sources)
        assert memoryview(times).shape == (0,) and memoryview(values).shape == (0,)


def test_each_interpreter_has_its_own_core(raw_path):
    """A subinterpreter loads the core afresh (multi-phase init, state in
    the module) and reads with it while the main one keeps its own. The
    core alone: numpy, which the package imports, loads once per process."""
    path = str(raw_path(SCENARIOS["int16_voltage"]()))
    sub_code = "\n".join([
        "import importlib.util",
        f"spec = importlib.util.spec_from_file_location('marloxio._core', {_core.__file__!r})",
        "_core = importlib.util.module_from_spec(spec)",
        "spec.loader.exec_module(_core)",
        f"r = _core.Recording({path!r})",
        "assert len(r) == 2000 and len(memoryview(r.samples())) == 2000",
        "try:",
        "    _core.Recording('missing.raw')",
        "except FileNotFoundError:",
        "    pass",
    ])
    p = run_python(f"""
        import _xxsubinterpreters as interpreters
        from marloxio import _core
        sub = interpreters.create()
        interpreters.run_string(sub, {sub_code!r})
        interpreters.destroy(sub)
        print(len(_core.Recording({path!r})), len(memoryview(_core.Recording({path!r}).time())))
    """)
    assert (p.stdout, p.stderr, p.returncode) == ("2000 2000\n", "", 0)
