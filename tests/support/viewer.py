"""marlox-view under test: the program started on a free port and stopped
again, its requests, headless Chromium, and a model of what the server must
answer, made from the channel's own samples and times."""

from __future__ import annotations

import http.client
import os
import selectors
import shutil
import subprocess
import sys
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

# marlox-view as pip installed it, beside this interpreter.
VIEW = os.path.join(os.path.dirname(sys.executable), "marlox-view")


@dataclass
class Answer:
    status: int
    headers: dict[str, str]
    body: bytes


class Viewer:
    """A running marlox-view: `url` the address it printed (its token in
    it), `host` and `port` where it listens, `token`; once closed, what
    it wrote on standard error in `errors`."""

    errors = ""

    def __init__(self, sources: list[str | Path], *args: str, timeout: float = 60,
                 env: dict[str, str] | None = None) -> None:
        self.proc = subprocess.Popen([VIEW, *args, *map(str, sources)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        line = ""
        with selectors.DefaultSelector() as sel:
            assert self.proc.stdout is not None
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if sel.select(timeout):
                line = self.proc.stdout.readline()
        if "http://" not in line:
            self.close()
            raise AssertionError(f"marlox-view printed {line!r}, stderr {self.errors!r}")
        self.line = line.rstrip("\n")
        self.url = line.split()[-1]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname or "", parts.port or 80
        self.token = parts.path.strip("/")

    def get(self, target: str, method: str = "GET", headers: dict[str, str] | None = None,
            body: bytes | None = None) -> Answer:
        """One request on a new connection; `target` below the token unless
        it starts with "/"."""
        if not target.startswith("/"):
            target = f"/{self.token}/{target}"
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def data(self, rec: int, start: float, stop: float, bins: int) -> tuple[str, np.ndarray, np.ndarray]:
        """api/data: (kind, times, values)."""
        a = self.get(f"api/data?rec={rec}&start={start!r}&stop={stop!r}&bins={bins}")
        assert a.status == 200, a.body
        return (a.headers["x-marlox-kind"], *split_points(a.body))

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stderr is not None and not self.proc.stderr.closed:
            self.errors = self.proc.stderr.read()
        for f in (self.proc.stdout, self.proc.stderr):
            if f is not None:
                f.close()

    def __enter__(self) -> Viewer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def split_points(body: bytes) -> tuple[np.ndarray, np.ndarray]:
    """api/data's body: N little-endian float64 times, then N values."""
    a = np.frombuffer(body, dtype="<f8")
    assert len(a) % 2 == 0
    return a[:len(a) // 2], a[len(a) // 2:]


def same_bits(x: np.ndarray, y: np.ndarray) -> bool:
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    return x.shape == y.shape and bool((x.view(np.int64) == y.view(np.int64)).all())


def check_drawing(ch, start: float, stop: float, bins: int, kind: str, t: np.ndarray, v: np.ndarray) -> None:
    """What a plot `bins` pixels wide must get for start .. stop, checked
    against the channel's samples: at most 4 samples a pixel, the samples of
    the range and one beyond each end; else per bin of the range (bin k:
    samples floor(k*count/bins) on) a few of its own samples, the first and
    the last among them, and the bin's minimum and maximum (NaN skipped)
    among their values."""
    time, values = ch.time, ch.samples
    n = len(time)
    a, b = int(np.searchsorted(time, start, "left")), int(np.searchsorted(time, stop, "right"))
    if b - a <= 4 * bins:
        assert kind == "samples"
        lo, hi = max(0, a - 1), min(n, b + 1)
        assert same_bits(t, time[lo:hi]) and same_bits(v, values[lo:hi])
        return
    assert kind == "overview"
    at = np.searchsorted(time, t)
    assert (at < n).all() and same_bits(time[at], t), "a point that is no sample's time"
    assert same_bits(values[at], v), "a point whose value is not the sample's"
    assert (np.diff(at) > 0).all(), "points out of order or repeated"
    edges = a + (np.arange(bins + 1, dtype=np.int64) * (b - a)) // bins
    assert at[0] == a and at[-1] == b - 1
    which = np.searchsorted(edges, at, "right") - 1
    per_bin = np.bincount(which, minlength=bins)
    assert per_bin.min() >= 1 and per_bin.max() <= 4
    assert set(edges[:-1]) <= set(at) and set(edges[1:] - 1) <= set(at), "a bin's first or last sample missing"
    starts = np.searchsorted(which, np.arange(bins))
    with np.errstate(invalid="ignore"):
        want_min = np.fmin.reduceat(values[a:b], edges[:-1] - a)
        want_max = np.fmax.reduceat(values[a:b], edges[:-1] - a)
    assert same_bits(np.fmin.reduceat(v, starts), want_min), "a bin's minimum missing"
    assert same_bits(np.fmax.reduceat(v, starts), want_max), "a bin's maximum missing"


def visible(ch, start: float, stop: float) -> slice:
    """The samples with start <= time <= stop."""
    return slice(int(np.searchsorted(ch.time, start, "left")), int(np.searchsorted(ch.time, stop, "right")))


# --- the browser ------------------------------------------------------------------

def chromium(downloads: Path, width: int = 1400, height: int = 1000):
    """Headless Chromium, Debian's, through its driver on a free port;
    downloads land in `downloads`; the browser and the network log kept."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if browser is None or driver is None:
        pytest.fail("chromium and chromium-driver are not installed (tools/ensure-deps.sh installs them)")
    o = webdriver.ChromeOptions()
    o.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--metrics-recording-only", "--no-default-browser-check"):
        o.add_argument(arg)
    o.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                        "download.prompt_for_download": False})
    o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    d = webdriver.Chrome(options=o, service=Service(driver))
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return d


def wait_for(what, timeout: float = 20.0, every: float = 0.02):
    """what()'s first true value, tried until `timeout`."""
    end = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(every)
