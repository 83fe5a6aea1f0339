"""The module marlox itself: its namespace, what importing it needs, that it
is initialised once per process, pickling refused, the installed wheel's
contents and its type stub."""

from __future__ import annotations

import builtins
import copy
import ctypes
import importlib
import importlib.metadata
import os
import pickle
import re
import sys
import traceback
import types

import numpy
import pytest

import marlox
from support.processes import run_python
from rawfile import SCENARIOS


@pytest.fixture
def instance(raw_path):
    return marlox.marlox(os.fsencode(raw_path(SCENARIOS["int16_voltage"]())))


def test_namespace_holds_the_type_numpy_re_and_test_dictionary():
    ns = vars(marlox)
    assert set(ns) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                       "__builtins__", "marlox", "np", "re", "__test__"}
    assert ns["marlox"].__name__ == "marlox" and type(ns["marlox"]) is type
    assert ns["np"] is numpy
    assert ns["re"] is re
    assert ns["__test__"] == {} and type(ns["__test__"]) is dict
    assert ns["__builtins__"] is builtins
    assert ns["__doc__"] is None
    spec = marlox.__spec__
    assert (ns["__loader__"], ns["__file__"], ns["__package__"]) == (spec.loader, spec.origin, spec.parent)
    assert sys.modules["marlox"] is marlox


def test_reload_and_reimport_give_back_the_same_module(instance):
    kind, names = marlox.marlox, set(vars(marlox))
    assert importlib.reload(marlox) is marlox
    del sys.modules["marlox"]
    again = importlib.import_module("marlox")
    assert again is marlox and sys.modules["marlox"] is marlox
    assert marlox.marlox is kind
    assert set(vars(marlox)) == names
    assert instance.channel_name() == b"Voltage_1"


def _exec_def(module):
    """Runs marlox's execution step on `module` as PyModule_ExecDef does."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return api.PyModule_ExecDef(module, api.PyModule_GetDef(marlox))


def test_execution_step_is_a_no_op_on_its_module_and_refused_on_another():
    before = dict(vars(marlox))
    assert _exec_def(marlox) == 0
    assert vars(marlox) == before
    with pytest.raises(RuntimeError) as info:
        _exec_def(types.ModuleType("marlox"))
    assert str(info.value) == "Module 'marlox' has already been imported. Re-initialisation is not supported."


def test_a_second_interpreter_is_refused():
    p = run_python("""
        import marlox, _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import marlox")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == ("<class 'ImportError'>: Interpreter change detected - this module can only be "
                        "loaded into one interpreter per process.\n")


def test_import_without_numpy_fails_with_numpys_import_error_then_works_with_it():
    p = run_python("""
        import sys, traceback
        sys.modules["numpy"] = None
        try:
            import marlox
        except ImportError as e:
            print(type(e).__name__, e)
            print("init marlox" in [f.name for f in traceback.extract_tb(e.__traceback__)])
        print("marlox" in sys.modules)
        del sys.modules["numpy"]
        import marlox
        print(sorted(n for n in vars(marlox) if not n.startswith("__")), marlox.np.__name__)
    """)
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == ("ModuleNotFoundError import of numpy halted; None in sys.modules\n"
                        "True\nFalse\n['marlox', 'np', 're'] numpy\n")


@pytest.mark.parametrize("attempt", [
    *(lambda m, p=p: pickle.dumps(m, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)),
    copy.copy,
    copy.deepcopy,
    lambda m: m.__reduce__(),
    lambda m: m.__reduce_ex__(2),
    lambda m: m.__setstate__({}),
    lambda m: m.__setstate__(None),
])
def test_pickling_and_copying_are_refused(attempt, instance):
    with pytest.raises(TypeError) as info:
        attempt(instance)
    assert type(info.value) is TypeError
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    assert traceback.extract_tb(info.value.__traceback__)[-1].name in (
        "marlox.marlox.__reduce__", "marlox.marlox.__setstate__")


def test_nothing_goes_to_the_console(raw_path):
    good = os.fsencode(raw_path(SCENARIOS["int16_voltage"]()))
    p = run_python(f"""
        import marlox
        m = marlox.marlox({good!r})
        for name in ("channel_name", "unit", "dt", "time_unit", "get_time", "get_channel",
                     "channel_array", "time_array"):
            getattr(m, name)()
        m.print({good + b".csv"!r})
        for bad in ({good + b".missing"!r}, "str", {good!r} + b"/x"):
            try:
                marlox.marlox(bad)
            except Exception:
                pass
        try:
            m.print(b"/nonexistent/x.csv")
        except OSError:
            pass
    """)
    assert (p.returncode, p.stdout, p.stderr) == (0, "", "")


# --- the installed wheel -------------------------------------------------------------

def test_the_wheel_holds_one_extension_module_and_the_stub_package():
    dist = importlib.metadata.distribution("marlox")
    # The package marloxio sits beside them; its native core is inside it, so
    # marlox stays the one extension module at the top (test_marloxio.py
    # checks the package's files).
    files = sorted(str(f) for f in dist.files if not str(f).startswith(("marlox-0", "marloxio/")))
    # The programs go to the environment's bin, beside this interpreter.
    programs = [f for f in files if f.startswith("../")]
    files = [f for f in files if f not in programs]
    assert [os.path.basename(f) for f in programs] == ["marlox-convert", "marlox-export", "marlox-info", "marlox-merge",
                                                     "marlox-plot", "marlox-view"]
    for f in programs:
        assert os.path.samefile(os.path.dirname(dist.locate_file(f)), os.path.dirname(sys.executable))
    assert len(files) == 2
    assert files[0] == "marlox-stubs/__init__.pyi"
    assert re.fullmatch(r"marlox\.cpython-\d+-[\w-]+\.so", files[1])
    assert os.path.samefile(dist.locate_file(files[1]), marlox.__file__)
    # numpy is the one requirement; pandas and pyarrow come only with extras.
    assert [r for r in dist.requires if "extra ==" not in r] == ["numpy"]


STUB_USE = """
from typing import Any, assert_type
import numpy as np
import numpy.typing as npt
import marlox

m = marlox.marlox(b"a.raw")
assert_type(m, marlox.marlox)
assert_type(marlox.marlox(rawfile=bytearray(b"a.raw")), marlox.marlox)
assert_type(m.channel_name(), bytes)
assert_type(m.unit(), bytes)
assert_type(m.time_unit(), bytes)
assert_type(m.dt(), float)
assert_type(m.get_time(), list[float])
assert_type(m.get_channel(), list[float])
assert_type(m.channel_array(), npt.NDArray[np.float64])
assert_type(m.time_array(), npt.NDArray[np.float64])
assert_type(m.print(b"out.csv"), None)
assert_type(marlox.np.float64(1.5), np.float64)
assert_type(marlox.re.compile("a"), marlox.re.Pattern[str])
assert_type(marlox.__test__, dict[Any, Any])

class Labelled(marlox.marlox):
    label = "x"

assert_type(Labelled(b"a.raw"), Labelled)
"""

STUB_MISUSE = """
import marlox

m = marlox.marlox("a.raw")
m.print(csvfile=b"out.csv")
m.dt(1)
n: str = m.channel_name()
"""


def _mypy(tmp_path, source):
    path = tmp_path / "use.py"
    path.write_text(source)
    return run_python(f"""
        import sys
        from mypy import api
        out, err, status = api.run(["--strict", "--no-incremental", "--cache-dir", "/dev/null",
                                    "--python-executable", sys.executable, {str(path)!r}])
        sys.stdout.write(out)
        sys.exit(status)
    """)


def test_type_checkers_find_the_stub_and_accept_correct_use(tmp_path):
    p = _mypy(tmp_path, STUB_USE)
    assert p.returncode == 0, p.stdout


def test_type_checkers_reject_wrong_use(tmp_path):
    p = _mypy(tmp_path, STUB_MISUSE)
    errors = [line.split(": error: ")[1] for line in p.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 4, p.stdout
    assert 'Argument 1 to "marlox" has incompatible type "str"' in errors[0]
    assert 'Unexpected keyword argument "csvfile"' in errors[1]
    assert "Too many arguments" in errors[2]
    assert 'Incompatible types in assignment (expression has type "bytes"' in errors[3]


def test_stub_matches_the_built_module():
    p = run_python("""
        import sys
        from mypy.stubtest import main
        sys.argv = ["stubtest", "marlox"]
        sys.exit(main())
    """)
    assert p.returncode == 0, p.stdout + p.stderr
