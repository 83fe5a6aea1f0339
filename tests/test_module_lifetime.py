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

from module_support import run_python
from rawfile import SCENARIOS, cd, channel, repeat_block

# Every method, called on `m`; prints one line per call: the result's type,
# or the exception's class, message and innermost traceback entry.
CALL_EVERY_METHOD = """
def call_every_method(m, out, write=print):
    import traceback
    calls = [("channel_name", ()), ("unit", ()), ("time_unit", ()), ("dt", ()), ("get_time", ()),
             ("get_channel", ()), ("channel_array", ()), ("time_array", ()), ("print", (out,))]
    for name, args in calls:
        try:
            result = getattr(m, name)(*args)
        except Exception as e:
            write(f"{name}: {type(e).__name__} {e} {traceback.extract_tb(e.__traceback__)[-1].name}")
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
