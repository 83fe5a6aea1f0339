"""The rows of marlox-view in the benchmark table (bench/run.py calls
view_section), or on their own:

  bench_view.py [--samples N] [--runs N] [--tmp DIR]

One int16 recording of --samples samples (default 100 M, 200 MB) is served
by marlox-view:
  - page load to drawn: headless Chromium (Debian's, through Selenium) opens
    the page with the recording chosen; the time from the start of the
    navigation to the first frame painted after the plot's line arrived
    (best of --runs loads, each in a fresh tab);
  - zoom: 200 requests of api/data, one after another, for the ranges of a
    wheel zooming in and out at a plot width of 1400 pixels: the median, the
    99th percentile and the slowest answer, measured at the client;
  - 20 clients doing that at once for 5 s: the 99th percentile.
Every answer is checked for its kind and size. The machine may be shared:
the load average is printed with the figures.
"""

from __future__ import annotations

import argparse
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "examples"))
import make_examples  # noqa: E402
from common import Row  # noqa: E402

VIEW = os.path.join(os.path.dirname(sys.executable), "marlox-view")
WIDTH = 1400


def _start(raw: Path) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([VIEW, str(raw)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline() if proc.stdout else ""
    if "http://" not in line:
        proc.kill()
        raise RuntimeError(f"marlox-view did not start: {line!r} {proc.stderr.read() if proc.stderr else ''}")
    return proc, line.split()[-1]


def _zooms(rng: random.Random, first: float, last: float):
    """(start, stop) of a wheel zooming in and out around a wandering point."""
    centre, width = (first + last) / 2, last - first
    while True:
        width = min(last - first, max((last - first) * 1e-7, width * rng.choice([0.5, 0.8, 1.25, 2.0])))
        if rng.random() < 0.1:
            width = last - first
        centre = min(last, max(first, centre + rng.uniform(-0.3, 0.3) * width))
        yield max(first, centre - width / 2), min(last, centre + width / 2)


def _client(url: str, first: float, last: float, seed: int, count: int | None, until: float | None,
            times: list[float]) -> None:
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    zooms = _zooms(random.Random(seed), first, last)
    done = 0
    while (count is None or done < count) and (until is None or time.monotonic() < until):
        start, stop = next(zooms)
        t0 = time.perf_counter()
        conn.request("GET", f"{parts.path}api/data?rec=0&start={start!r}&stop={stop!r}&bins={WIDTH}")
        r = conn.getresponse()
        body = r.read()
        times.append(time.perf_counter() - t0)
        if r.status != 200 or not body or len(body) > 2 * 8 * 4 * WIDTH + 64:
            raise RuntimeError(f"api/data {start!r} .. {stop!r}: {r.status}, {len(body)} bytes")
        done += 1
    conn.close()


def _percentile(xs: list[float], q: float) -> float:
    s = sorted(xs)
    return s[min(len(s) - 1, int(q * len(s)))]


def _page_load(url: str, runs: int) -> float | None:
    """Navigation start to the second frame after the line arrived (so the
    first that shows it has been painted), best of runs."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    browser, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if browser is None or driver is None:
        return None
    o = webdriver.ChromeOptions()
    o.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={WIDTH + 100},900", "--disable-extensions", "--no-first-run"):
        o.add_argument(arg)
    d = webdriver.Chrome(options=o, service=Service(driver))
    best = None
    try:
        for run in range(runs + 1):  # the first load fills the browser's cache of BokehJS: not counted
            d.get("about:blank")
            d.get(url + "?show=0")
            end = time.monotonic() + 60
            while not d.execute_script("return !!(window.marloxView && window.marloxView[0].drawn)"):
                if time.monotonic() > end:
                    raise RuntimeError("the page did not draw within 60 s")
                time.sleep(0.005)
            drawn = d.execute_script("return window.marloxView[0].drawn") / 1000
            if run > 0:
                best = drawn if best is None else min(best, drawn)
    finally:
        d.quit()
    return best


def view_section(table, Row, d: Path, runs: int, samples: int = 100_000_000) -> None:
    table.section(f"marlox-view: one int16 recording of {samples / 1e6:.0f} M samples, plot {WIDTH} px "
                  f"(load {os.getloadavg()[0]:.1f})")
    raw = d / "view_big.raw"
    raw.write_bytes(make_examples.big(samples, "int16", 1e-4))
    proc, url = _start(raw)
    try:
        first, last = 0.0, (samples - 1) * 1e-4
        load = _page_load(url, runs)
        if load is None:
            table.add(Row("page load to drawn (headless Chromium)", note="skipped: no chromium or selenium"))
        else:
            table.add(Row("page load to drawn (headless Chromium)", load, target="< 1 s", ok=load < 1.0))
        one: list[float] = []
        _client(url, first, last, 1, 200, None, one)
        table.add(Row("zoom answered, 1 client: slowest of 200", max(one), target="< 0.1 s", ok=max(one) < 0.1,
                      note=f"median {_percentile(one, 0.5) * 1e3:.1f} ms, "
                           f"99th percentile {_percentile(one, 0.99) * 1e3:.1f} ms"))
        many: list[float] = []
        failures: list[BaseException] = []
        until = time.monotonic() + 5.0

        def run(k: int) -> None:
            try:
                _client(url, first, last, 100 + k, None, until, many)
            except BaseException as e:  # noqa: BLE001
                failures.append(e)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]
        p99 = _percentile(many, 0.99)
        table.add(Row("zoom answered, 20 clients for 5 s: 99th percentile", p99, target="< 0.3 s", ok=p99 < 0.3,
                      note=f"{len(many)} answers, median {_percentile(many, 0.5) * 1e3:.1f} ms"))
    finally:
        proc.terminate()
        proc.wait(10)
        raw.unlink()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--samples", type=int, default=100_000_000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tmp", type=Path, default=None)
    a = p.parse_args()

    class Table:
        def section(self, title):
            print(title)

        def add(self, r):
            secs = f"{r.seconds:9.4f}" if r.seconds is not None else " " * 9
            verdict = "" if r.ok is None else ("ok" if r.ok else "MISSED")
            print(f"  {r.what:<52} {secs}  {r.target} {verdict}  {r.note}")

    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-view-") as tmp:
        view_section(Table(), Row, Path(tmp), a.runs, a.samples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
