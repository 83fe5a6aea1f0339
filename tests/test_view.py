"""marlox-view's server, over HTTP: what it draws and saves is exact against
the files, what it refuses gets its 4xx while it keeps serving, and twenty
clients zooming at once all get right answers. The page in a real browser
is in test_view_browser.py."""

from __future__ import annotations

import csv
import io
import json
import random
import socket
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import rawfile

import marloxio
from support.processes import run_python
from support.viewer import VIEW, Viewer, check_drawing, same_bits, visible, wait_for as wait_until

# The served recordings, in the order of the list (their names sort so).
N_WALK = 300_000


def walk_file() -> bytes:
    """int16 random walk with spikes, a negative factor (the stored minimum
    is the drawn maximum), starting at 0.5 s."""
    rng = np.random.default_rng(21)
    codes = np.clip(np.cumsum(rng.integers(-40, 41, N_WALK)), -30000, 30000)
    codes[rng.integers(0, N_WALK, 50)] = rng.choice([-32768, 32767], 50)
    return rawfile.channel(codes.astype("<i2").tobytes(), "int16", dt=1e-3, time_offset=0.5,
                           factor=-0.25, scale_offset=3.0, unit=b"kPa", name=b"Walk")


def gaps_file() -> bytes:
    """float32 every 10 ms with runs of NaN, one longer than a bin of 100."""
    rng = np.random.default_rng(7)
    v = rng.normal(20.0, 2.0, 50_000).astype("<f4")
    v[1000:1700] = np.nan
    v[30_000:30_003] = np.nan
    v[0] = np.nan
    return rawfile.channel(v.tobytes(), "float32", dt=0.01, time_offset=-3.0, trafo=0,
                           unit=b"degC", name=b"Gaps")


FILES = {
    "a_walk.raw": walk_file,
    "b_gaps.raw": gaps_file,
    "c_tiny.raw": lambda: rawfile.channel([5, -7, 9], "int16", dt=0.5, name=b"Tiny"),
    "d_empty.raw": lambda: rawfile.channel([], "int16", name=b"Empty"),
    # One sample more than a CSV is made of.
    "e_long.raw": lambda: rawfile.channel(np.zeros(5_000_001, "<i2").tobytes(), "int16", dt=1e-6, name=b"Long"),
}
WALK, GAPS, TINY, EMPTY, LONG = range(5)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("view")
    for name, make in FILES.items():
        (d / name).write_bytes(make())
    return d


@pytest.fixture(scope="module")
def channels(folder):
    return [marloxio.read(folder / name) for name in FILES]


@pytest.fixture(scope="module")
def viewer(folder):
    with Viewer([folder]) as v:
        yield v


def test_lists_the_recordings_of_a_folder_in_name_order(viewer, folder):
    listed = json.loads(viewer.get("api/recordings").body)
    assert [r["file"] for r in listed] == [str(folder / name) for name in FILES]
    walk = listed[WALK]
    assert (walk["name"], walk["unit"], walk["samples"], walk["complete"]) == ("Walk", "kPa", N_WALK, True)
    assert walk["first_time"] == 0.5 and walk["duration"] == N_WALK * 1e-3
    assert walk["start_time"] == "2024-03-15T10:30:12.5"
    assert listed[EMPTY]["drawable"] is False
    assert viewer.host == "127.0.0.1" and len(viewer.token) >= 32
    assert listening(viewer.port) == ["127.0.0.1"]


def listening(port: int) -> list[str]:
    """The addresses a socket listens on at `port`, from the kernel's table."""
    found = []
    for table, size in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            local, state = line.split()[1], line.split()[3]
            address, _, p = local.partition(":")
            if int(p, 16) == port and state == "0A":  # LISTEN
                raw = bytes.fromhex(address)
                if size == 8:
                    found.append(socket.inet_ntop(socket.AF_INET, raw[::-1]))
                else:
                    found.append(socket.inet_ntop(socket.AF_INET6, b"".join(raw[i:i + 4][::-1]
                                                                             for i in range(0, 16, 4))))
    return found


@pytest.mark.parametrize("rec, start, stop, bins", [
    (WALK, 0.5, 300.499, 800),             # the whole recording
    (WALK, 12.3456, 100.0011, 997),        # edges between samples, uneven bins
    (WALK, -1e6, 1e6, 1500),               # far past both ends: what there is
    (WALK, 0.5, 300.499, 1),               # one bin
    (WALK, 50.0, 50.4, 100),               # deep zoom: 401 samples, one beyond each end
    (WALK, 50.0001, 50.0002, 1000),        # between two samples: the two around
    (WALK, 300.499, 300.499, 500),         # the last sample alone
    (WALK, 0.5, 2.5, 500),                 # 2001 samples, at most 4 a pixel
    (WALK, 0.5, 2.501, 500),               # 2002: the overview
    (GAPS, -3.0, 496.99, 100),             # NaN runs, a bin of NaN only
    (GAPS, 6.5, 14.5, 7),
    (TINY, 0.0, 1.0, 1000),
], ids=lambda x: repr(x))
def test_data_is_the_files_samples_or_their_overview(viewer, channels, rec, start, stop, bins):
    kind, t, v = viewer.data(rec, start, stop, bins)
    check_drawing(channels[rec], start, stop, bins, kind, t, v)


def test_a_negative_factor_draws_the_stored_extremes_swapped(viewer, channels):
    # The spikes stored as -32768 are the highest drawn values.
    kind, t, v = viewer.data(WALK, 0.5, 300.499, 200)
    assert kind == "overview" and np.nanmax(v) == -32768 * -0.25 + 3.0 and np.nanmin(v) == 32767 * -0.25 + 3.0


def refusals(token: str) -> list[tuple[str, int]]:
    ok = "rec=0&start=1&stop=2&bins=10"
    other = "0" * len(token)
    return [
        (f"/api/data?{ok}", 404),                           # no token
        (f"/{other}/api/data?{ok}", 404),                   # another token
        (f"/{token[:-1]}/api/data?{ok}", 404),
        (f"/api/data?token={token}&{ok}", 404),
        ("/", 404), ("/favicon.ico", 404), ("/ws", 404), ("/static/js/bokeh.min.js", 404),
        (f"api/data?{ok}&path=/etc/passwd", 400),           # a path from the request
        ("api/data?rec=/etc/passwd&start=1&stop=2&bins=10", 400),
        ("api/data?rec=a_walk.raw&start=1&stop=2&bins=10", 400),
        ("api/data?rec=-1&start=1&stop=2&bins=10", 400),
        ("api/data?rec=00&start=1&stop=2&bins=10", 400),
        ("api/data?rec=5&start=1&stop=2&bins=10", 404),     # not in the list
        ("api/data?rec=99999999999999999999&start=1&stop=2&bins=10", 400),
        ("api/data?rec=0&start=1e9&stop=2e9&bins=10", 416),  # outside the recording
        ("api/data?rec=0&start=-5&stop=0.499&bins=10", 416),
        ("api/data?rec=0&start=1&stop=2&bins=0", 400),
        ("api/data?rec=0&start=1&stop=2&bins=16385", 400),
        ("api/data?rec=0&start=1&stop=2&bins=1e3", 400),
        ("api/data?rec=0&start=nan&stop=2&bins=10", 400),
        ("api/data?rec=0&start=-inf&stop=2&bins=10", 400),
        ("api/data?rec=0&start=-1e999&stop=2&bins=10", 400),
        ("api/data?rec=0&start=0x1p3&stop=2&bins=10", 400),
        ("api/data?rec=0&start=3&stop=2&bins=10", 400),     # start after stop
        ("api/data?rec=0&rec=1&start=1&stop=2&bins=10", 400),
        ("api/data?rec=0&start=1&bins=10", 400),            # stop missing
        ("api/data?rec=0&start=%FF&stop=2&bins=10", 400),
        ("api/data?rec=3&start=1&stop=2&bins=10", 409),     # no samples to draw
        ("api/csv?rec=0&rec=0&start=1&stop=2", 400),
        ("api/csv?rec=0&start=1e9&stop=2e9", 416),
        ("api/csv?start=1&stop=2", 400),
        ("api/csv?rec=4&start=-1&stop=10", 413),             # too many rows for one CSV
        ("api/csv?rec=4&start=0&stop=1e-5", 200),
        (f"api/data?{ok}&pad={'x' * 5000}", 414),            # oversized
        ("api/nothing", 404),
        ("static/..%2F..%2F..%2F..%2Fetc%2Fpasswd", 403),
    ]


def test_refuses_what_it_should_not_answer_and_keeps_serving(viewer, channels):
    got = {target: viewer.get(target).status for target, _ in refusals(viewer.token)}
    assert got == dict(refusals(viewer.token))
    assert viewer.get("api/data?rec=0&start=1&stop=2&bins=10", method="POST", body=b"x").status == 405
    assert viewer.get("api/recordings", headers={"X-Big": "x" * 40_000}).status == 431
    with pytest.raises(ConnectionError):  # past what the server reads at all: dropped
        viewer.get("api/recordings", headers={"X-Big": "x" * 100_000})
    # A request that is no HTTP at all.
    with socket.create_connection((viewer.host, viewer.port), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x02\x00garbage\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 400")
    kind, t, v = viewer.data(WALK, 1.0, 2.0, 10)
    check_drawing(channels[WALK], 1.0, 2.0, 10, kind, t, v)
    assert viewer.proc.poll() is None


def read_csv(body: bytes) -> tuple[list[str], list[list[str]]]:
    rows = list(csv.reader(io.StringIO(body.decode())))
    return rows[0], rows[1:]


def test_csv_of_one_recording_is_its_samples_in_range(viewer, channels):
    ch = channels[WALK]
    a = viewer.get("api/csv?rec=0&start=10.0005&stop=20.25")
    assert a.status == 200 and a.headers["content-type"].startswith("text/csv")
    assert "attachment" in a.headers["content-disposition"]
    header, rows = read_csv(a.body)
    want = visible(ch, 10.0005, 20.25)
    assert header == ["time", "Walk"]
    assert same_bits([float(r[0]) for r in rows], ch.read_time(want.start, want.stop))
    assert same_bits([float(r[1]) for r in rows], ch.read_samples(want.start, want.stop))


def test_csv_of_two_recordings_puts_their_samples_on_one_time_axis(viewer, channels):
    walk, gaps = channels[WALK], channels[GAPS]
    a = viewer.get(f"api/csv?rec={GAPS}&rec={WALK}&start=0.45&stop=0.6")
    header, rows = read_csv(a.body)
    assert header == ["time", "Gaps", "Walk"]
    times = np.array([float(r[0]) for r in rows])
    assert (np.diff(times) > 0).all()
    for col, ch in ((1, gaps), (2, walk)):
        want = visible(ch, 0.45, 0.6)
        cells = [(float(r[0]), float(r[col])) for r in rows if r[col] != ""]
        assert same_bits([c[0] for c in cells], ch.read_time(want.start, want.stop))
        assert same_bits([c[1] for c in cells], ch.read_samples(want.start, want.stop))
    assert set(times) == set(walk.time[visible(walk, 0.45, 0.6)]) | set(gaps.time[visible(gaps, 0.45, 0.6)])


def test_twenty_clients_zooming_at_once_all_get_right_answers(viewer, channels):
    ch = channels[WALK]
    first, last = float(ch.time[0]), float(ch.time[-1])
    failures: list[str] = []
    answered = [0] * 20
    end = time.monotonic() + 10.0

    def client(k: int) -> None:
        rng = random.Random(k)
        centre, width = (first + last) / 2, last - first
        while time.monotonic() < end and not failures:
            # Wheel steps in and out around a wandering centre, sometimes a jump back out.
            width = min(last - first, max(1e-3, width * rng.choice([0.5, 0.8, 1.25, 2.0])))
            if rng.random() < 0.1:
                width = last - first
            centre = min(last, max(first, centre + rng.uniform(-0.3, 0.3) * width))
            start, stop, bins = centre - width / 2, centre + width / 2, rng.randrange(200, 2001)
            try:
                kind, t, v = viewer.data(WALK, start, stop, bins)
                check_drawing(ch, start, stop, bins, kind, t, v)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"client {k}, {start!r} .. {stop!r} at {bins}: {e!r}")
                return
            answered[k] += 1

    threads = [threading.Thread(target=client, args=(k,)) for k in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures, failures[:3]
    assert all(n > 0 for n in answered), answered
    assert viewer.proc.poll() is None


# --- an export's destination ----------------------------------------------------------

@pytest.fixture(scope="module", params=["long", "wide"])
def exported(request, folder, tmp_path_factory):
    """An export of the folder (and of a file that fails) in a layout, and a
    viewer of its destination."""
    dest = tmp_path_factory.mktemp(f"dest-{request.param}")
    bad = tmp_path_factory.mktemp("bad") / "bad.raw"
    bad.write_bytes(b"not a recording")
    report = marloxio.export([folder, bad], dest, layout=request.param, progress=False)
    assert len(report.failed) == 1
    with Viewer([dest]) as v:
        yield v, dest
    assert "bad.raw: failed in the export: " in v.errors


@pytest.mark.parametrize("rec, start, stop, bins", [
    (WALK, 0.5, 300.499, 800), (WALK, 12.3456, 100.0011, 997), (WALK, 50.0, 50.4, 100),
    (GAPS, -3.0, 496.99, 100), (TINY, 0.0, 1.0, 1000),
], ids=lambda x: repr(x))
def test_an_exports_destination_draws_its_recordings_as_the_files_do(exported, channels, rec, start, stop, bins):
    viewer, dest = exported
    listed = json.loads(viewer.get("api/recordings").body)
    assert [r["file"] for r in listed] == [str(dest / name) for name in FILES]
    assert (listed[rec]["name"], listed[rec]["samples"]) == (channels[rec].name, len(channels[rec]))
    kind, t, v = viewer.data(rec, start, stop, bins)
    check_drawing(channels[rec], start, stop, bins, kind, t, v)
    header, rows = read_csv(viewer.get(f"api/csv?rec={rec}&start={start!r}&stop={stop!r}").body)
    want = visible(channels[rec], start, stop)
    assert same_bits([float(r[1]) for r in rows], channels[rec].read_samples(want.start, want.stop))


def test_a_destination_without_pyarrow_names_the_extra(tmp_path):
    (tmp_path / "tiny.raw").write_bytes(FILES["c_tiny.raw"]())
    dest = tmp_path / "dest"
    marloxio.export(tmp_path / "tiny.raw", dest, progress=False)
    p = run_python(f"""
        import sys
        sys.modules["pyarrow"] = None   # as if not installed
        from marloxio._view.cli import main
        sys.exit(main([{str(dest)!r}]))
    """)
    assert p.returncode == 2
    assert "needs pyarrow, which is not installed: pip install 'marlox[arrow]'" in p.stderr


def test_a_destination_is_listed_without_pandas(tmp_path):
    # The catalog's source_mtime in nanoseconds, which pyarrow turns into a
    # Python object only with pandas.
    raw = tmp_path / "tiny.raw"
    raw.write_bytes(FILES["c_tiny.raw"]())
    os.utime(raw, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    dest = tmp_path / "dest"
    marloxio.export(raw, dest, progress=False)
    p = run_python(f"""
        import sys

        class NoPandas:   # as if not installed (pyarrow looks for it itself)
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "pandas":
                    raise ModuleNotFoundError(f"No module named {{name!r}}")

        sys.meta_path.insert(0, NoPandas())
        from marloxio._view.sources import collect
        found, failed = collect([{str(dest)!r}])
        print([r.describe()["name"] for r in found], failed)
    """)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "['Tiny'] []"


# --- the program ------------------------------------------------------------------

def test_serves_the_files_it_was_given_and_names_those_it_cannot_read(tmp_path, channels):
    good = tmp_path / "good.raw"
    good.write_bytes(FILES["c_tiny.raw"]())
    bad = tmp_path / "bad.raw"
    bad.write_bytes(b"not a recording")
    with Viewer([bad, good, good]) as v:   # the same file twice: listed once
        listed = json.loads(v.get("api/recordings").body)
        assert [r["file"] for r in listed] == [str(good)]
        kind, t, values = v.data(0, -10, 10, 50)
        assert kind == "samples" and list(values) == [5.0, -7.0, 9.0]
    assert f"{bad}: " in v.errors


@pytest.mark.parametrize("args, status, message", [
    (["/no/such/place.raw"], 2, "/no/such/place.raw: no such file or folder"),
    (["--port", "70000", "x"], 2, "--port wants a number from 0 to 65535"),
    ([], 2, "the following arguments are required: SOURCE"),
])
def test_usage_errors(args, status, message):
    p = subprocess.run([VIEW, *args], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (status, "")
    assert message in p.stderr


def test_a_folder_without_recordings_is_an_error(tmp_path):
    p = subprocess.run([VIEW, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (1, "marlox-view: no recording to show\n")


def test_a_taken_port_is_an_error(viewer, folder):
    p = subprocess.run([VIEW, "--port", str(viewer.port), str(folder)], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 1 and f"cannot listen on 127.0.0.1:{viewer.port}" in p.stderr


def test_without_bokeh_it_names_the_extra(folder):
    p = run_python(f"""
        import sys
        sys.modules["bokeh"] = None   # as if not installed
        from marloxio._view.cli import main
        sys.exit(main([{str(folder)!r}]))
    """)
    assert p.returncode == 2
    assert p.stderr == "marlox-view needs bokeh, which is not installed: pip install 'marlox[view]'\n"


def test_open_hands_the_address_to_the_browser(folder, tmp_path):
    seen = tmp_path / "opened"
    # The browser that webbrowser runs: $BROWSER, %s the address.
    env = dict(os.environ, BROWSER=f"{sys.executable} -c \"import sys; open({str(seen)!r}, 'w').write(sys.argv[1])\" %s")
    with Viewer([folder], "--open", env=env) as v:
        assert wait_until(lambda: seen.exists() and seen.read_text()) == v.url


def test_each_start_has_its_own_token(folder):
    with Viewer([folder]) as a, Viewer([folder]) as b:
        assert a.token != b.token and a.port != b.port
        assert a.get(f"/{b.token}/api/recordings").status == 404
        assert a.get("api/recordings").status == 200
