"""Instances at the edges of their life and of the module's: an instance
whose construction failed but that a subclass's __del__ still reaches, an
instance that outlives the module's namespace, and instances in use while
the interpreter shuts down.

Each case runs in a fresh interpreter: the faults these catch end a
process (a null reader dereferenced, an exception the C++ runtime will not
let go), and emptying the module's namespace must not disturb other tests.
"""

from __future__ import annotations

import os
import textwrap

from support.processes import run_python
from rawfile import SCENARIOS, cd, channel, repeat_block

# Every method, called on `m`; prints one line per call: the result's type,
# or the exception's class, message and innermost traceback entry.
# The innermost entry is found by hand: at shutdown, the traceback module's
# namespace may be emptied already.
CALL_EVERY_METHOD = """
def call_every_method(m, out, write=print):
    calls = [("channel_name", ()), ("unit", ()), ("time_unit", ()), ("dt", ()), ("get_time", ()),
             ("get_channel", ()), ("channel_array", ()), ("time_array", ()), ("print", (out,))]
    for name, args in calls:
        try:
            result = getattr(m, name)(*args)
        except Exception as e:
            tb = e.__traceback__
            while tb.tb_next:
                tb = tb.tb_next
            write(f"{name}: {type(e).__name__} {e} {tb.tb_frame.f_code.co_name}")
        else:
            write(f"{name}: {type(result).__name__}")
"""



def with_helpers(code: str) -> str:
    """The test's code (dedented) after the helper above."""
    return CALL_EVERY_METHOD + textwrap.dedent(code)


ANSWERS_OF_A_GOOD_FILE = [
    "channel_name: bytes", "unit: bytes", "time_unit: bytes", "dt: float", "get_time: list",
    "get_channel: list", "channel_array: ndarray", "time_array: ndarray", "print: NoneType",
]


def test_a_failed_construction_seen_by_del_has_no_reader_and_says_so(tmp_path):
    out = os.fsencode(tmp_path / "out.csv")
    p = run_python(with_helpers(f"""
        import gc, marlox
        kept = []

        class Keeper(marlox.marlox):
            def __del__(self):
                call_every_method(self, {out!r})
                kept.append(self)  # brings the instance back to life

        try:
            Keeper(b"/nonexistent/channel.raw")
        except RuntimeError as e:
            print("construction:", e)
        print("kept", len(kept))
        call_every_method(kept[0], {out!r})
        kept.clear()
        gc.collect()
        print("done")
    """))
    methods = ["channel_name", "unit", "time_unit", "dt", "get_time", "get_channel", "channel_array",
               "time_array", "print"]
    no_reader = [f"{n}: RuntimeError rawit != nullptr marlox.marlox.{n}" for n in methods]
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout.splitlines() == [*no_reader, "construction: failed to open file", "kept 1", *no_reader,
                                     "done"]
    assert not os.path.exists(out)


def test_threads_loading_and_printing_when_the_interpreter_exits_end_quietly(raw_path, tmp_path):
    # The main thread ends while daemon threads are inside the lock-released
    # part of a construction or a print; the interpreter ends each of them
    # as it asks for the lock back.
    big = os.fsencode(raw_path(channel(repeat_block(range(-500, 500), 2_000_000), dt=0.1), "big.raw"))
    out = os.fsencode(tmp_path / "out")
    p = run_python(f"""
        import threading, time, marlox
        m = marlox.marlox({big!r})

        def load():
            while True:
                marlox.marlox({big!r})

        def write(k):
            while True:
                m.print({out!r} + b"%d.csv" % k)

        for k in range(3):
            threading.Thread(target=load, daemon=True).start()
            threading.Thread(target=write, args=(k,), daemon=True).start()
        time.sleep(0.3)
        print("exit")
    """)
    assert (p.returncode, p.stderr, p.stdout) == (0, "", "exit\n")


def answers_of_bad_dt():
    """What call_every_method prints for a file whose interval is no number."""
    failing = {"dt", "get_time", "time_array", "print"}
    return [f"{a.split(':')[0]}: ValueError stod marlox.marlox.{a.split(':')[0]}"
            if a.split(":")[0] in failing else a for a in ANSWERS_OF_A_GOOD_FILE]


def test_an_instance_outlives_the_modules_namespace(raw_path, tmp_path):
    good = os.fsencode(raw_path(SCENARIOS["int16_voltage"](), "good.raw"))
    bad = os.fsencode(raw_path(channel([1, 2, 3], keys={"CD": cd(dt=b"x")}), "bad.raw"))
    out = os.fsencode(tmp_path / "out.csv")
    p = run_python(with_helpers(f"""
        import gc, sys, marlox
        m, bad, kind = marlox.marlox({good!r}), marlox.marlox({bad!r}), marlox.marlox
        module_id = id(marlox)
        del sys.modules["marlox"]
        for name in list(vars(marlox)):
            delattr(marlox, name)
        del marlox
        gc.collect()
        call_every_method(m, {out!r})
        call_every_method(bad, {out!r})
        call_every_method(kind({good!r}), {out!r})
        try:
            kind({good!r} + b".missing")
        except RuntimeError as e:
            print("missing:", e)
        import marlox
        print("same module", id(marlox) == module_id)
    """))
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout.splitlines() == [*ANSWERS_OF_A_GOOD_FILE, *answers_of_bad_dt(), *ANSWERS_OF_A_GOOD_FILE,
                                     "missing: failed to open file", "same module True"]


def test_instances_work_while_the_interpreter_shuts_down(raw_path, tmp_path):
    # An object kept in sys's namespace is released at the very end, after
    # the interpreter has emptied marlox's and numpy's namespaces (numpy.empty
    # is None by then); its __del__ reaches the instances and the type only
    # through itself. The same calls run from an atexit handler first.
    good = os.fsencode(raw_path(SCENARIOS["int16_voltage"](), "good.raw"))
    bad = os.fsencode(raw_path(channel([1, 2, 3], keys={"CD": cd(dt=b"x")}), "bad.raw"))
    out = os.fsencode(tmp_path / "out.csv")
    p = run_python(with_helpers(f"""
        import atexit, os, sys, marlox

        class LastToGo:
            def __init__(self, write):
                self.write, self.kind = write, marlox.marlox
                self.readers = [marlox.marlox({good!r}), marlox.marlox({bad!r})]

            def __del__(self):
                for m in self.readers:
                    call_every_method(m, {out!r}, self.write)
                try:
                    self.kind({bad!r} + b".missing")
                except RuntimeError as e:
                    self.write(f"missing: {{e}}")
                self.write("the end")

        write = lambda text, fd_write=os.write: fd_write(1, text.encode() + b"\\n")
        sys.last_to_go = LastToGo(write)
        atexit.register(sys.last_to_go.__del__)
    """))
    assert (p.returncode, p.stderr) == (0, "")
    once = [*ANSWERS_OF_A_GOOD_FILE, *answers_of_bad_dt(), "missing: failed to open file", "the end"]
    lines = p.stdout.splitlines()
    assert lines[:len(once)] == once
    # At the end, numpy.empty is gone: the arrays fail as ordinary exceptions
    # with their own entries; everything else answers as before.
    arrays_gone = {f"{n}: ndarray": f"{n}: TypeError 'NoneType' object is not callable marlox.marlox.{n}"
                   for n in ("channel_array", "time_array")}
    assert lines[len(once):] == [arrays_gone.get(line, line) for line in once]
