"""The viewer's requests beside the page, under the server's token:

    GET api/recordings                        the recordings, as JSON
    GET api/data?rec=I&start=S&stop=E&bins=W  what a plot W pixels wide draws
                                              of S .. E: float64 little-endian,
                                              N times then N values; header
                                              X-Marlox-Kind: samples | overview
    GET api/csv?rec=I[&rec=J...]&start=S&stop=E   the samples of S .. E as CSV

A recording is named by its place in the list the server was started with,
never by a path. Parameters are checked strictly: an unknown one, a second
value, text where a number belongs, a number out of range are 400; a
recording that is not in the list 404; a range that misses the recording
416; a CSV of more rows than MAX_CSV_SAMPLES 413; a request line longer than
MAX_URI 414, headers longer than MAX_HEADERS 431 (beyond 64 KiB the
connection is closed unanswered). Every answer is computed on a thread of the server's pool, so a
long one does not hold up the others.
"""

from __future__ import annotations

import asyncio
import json
import re
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from tornado.iostream import StreamClosedError
from tornado.web import HTTPError, RequestHandler

from .._channel import Channel
from .._errors import RawFileError
from . import data
from .sources import Recording

MAX_BINS = 16384
MAX_CSV_SAMPLES = 5_000_000
MAX_URI = 4096
MAX_HEADERS = 8192  # bytes of header lines; the HTTP server drops a connection past 64 KiB

_INDEX = re.compile(r"0|[1-9][0-9]{0,8}")
_NUMBER = re.compile(r"[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


class State:
    """What every request handler shares: the recordings and the pool."""

    def __init__(self, recordings: list[Recording], threads: int) -> None:
        self.recordings = recordings
        self.pool = ThreadPoolExecutor(threads, thread_name_prefix="marlox-view")


class ApiHandler(RequestHandler):
    """A GET with strictly checked parameters, answered as text on failure."""

    PARAMS: dict[str, bool] = {}  # name -> may be given more than once

    def initialize(self, state: State) -> None:
        self.state = state

    def prepare(self) -> None:
        if len(self.request.uri or "") > MAX_URI:
            raise HTTPError(414, reason="Request-URI Too Long", log_message=f"longer than {MAX_URI} bytes")
        if sum(len(k) + len(v) + 4 for k, v in self.request.headers.get_all()) > MAX_HEADERS:
            raise HTTPError(431, reason="Request Header Fields Too Large",
                            log_message=f"headers longer than {MAX_HEADERS} bytes")
        if self.request.method != "GET":
            raise HTTPError(405, log_message="only GET is answered here")
        if self.request.body:
            raise HTTPError(400, log_message="a GET takes no body")
        for name, values in self.request.query_arguments.items():
            if name not in self.PARAMS:
                raise HTTPError(400, log_message=f"unknown parameter {name!r}")
            if len(values) > 1 and not self.PARAMS[name]:
                raise HTTPError(400, log_message=f"{name} given {len(values)} times")

    def write_error(self, status_code: int, **kwargs: Any) -> None:
        self.clear_header("Content-Disposition")
        self.set_header("Content-Type", "text/plain; charset=utf-8")
        message = self._reason
        exc = kwargs.get("exc_info", (None, None, None))[1]
        if isinstance(exc, HTTPError) and exc.log_message:
            message = exc.log_message % exc.args if exc.args else exc.log_message
        self.finish(f"{status_code} {message}\n")

    def text(self, name: str) -> str:
        values = self.request.query_arguments.get(name)
        if not values:
            raise HTTPError(400, log_message=f"{name} is missing")
        try:
            return values[0].decode("ascii")
        except UnicodeDecodeError:
            raise HTTPError(400, log_message=f"{name} is not a number") from None

    def number(self, name: str) -> float:
        text = self.text(name)
        if len(text) > 64 or not _NUMBER.fullmatch(text):
            raise HTTPError(400, log_message=f"{name} is not a finite number")
        value = float(text)
        if value in (float("inf"), float("-inf")):
            raise HTTPError(400, log_message=f"{name} is not a finite number")
        return value

    def recording(self, text: str) -> Recording:
        if not _INDEX.fullmatch(text):
            raise HTTPError(400, log_message="rec is the recording's number in the list, not "
                                             f"{text[:40]!r}")
        i = int(text)
        if i >= len(self.state.recordings):
            raise HTTPError(404, log_message=f"no recording {i}: there are {len(self.state.recordings)}")
        rec = self.state.recordings[i]
        if rec.why_not is not None:
            raise HTTPError(409, log_message=f"recording {i} cannot be drawn: {rec.why_not}")
        return rec

    def time_range(self) -> tuple[float, float]:
        start, stop = self.number("start"), self.number("stop")
        if not start <= stop:
            raise HTTPError(400, log_message="start is after stop")
        return start, stop

    async def run(self, work: Any, *args: Any) -> Any:
        try:
            return await asyncio.get_running_loop().run_in_executor(self.state.pool, work, *args)
        except data.OutsideRecording as e:
            raise HTTPError(416, log_message=str(e)) from None
        except RawFileError as e:
            raise HTTPError(500, log_message=str(e)) from None


class RecordingsHandler(ApiHandler):
    def get(self) -> None:
        self.set_header("Content-Type", "application/json")
        self.set_header("Cache-Control", "no-store")
        self.finish(json.dumps([r.describe() for r in self.state.recordings]))


class DataHandler(ApiHandler):
    PARAMS = {"rec": False, "start": False, "stop": False, "bins": False}

    async def get(self) -> None:
        rec = self.recording(self.text("rec"))
        start, stop = self.time_range()
        bins_text = self.text("bins")
        if not _INDEX.fullmatch(bins_text) or not 1 <= int(bins_text) <= MAX_BINS:
            raise HTTPError(400, log_message=f"bins is a whole number from 1 to {MAX_BINS}")
        drawn: data.Drawing = await self.run(data.drawing, rec.channel, start, stop, int(bins_text))
        self.set_header("Content-Type", "application/octet-stream")
        self.set_header("Cache-Control", "no-store")
        self.set_header("X-Marlox-Kind", drawn.kind)
        self.write(drawn.time.astype("<f8", copy=False).tobytes())
        self.finish(drawn.value.astype("<f8", copy=False).tobytes())


class CsvHandler(ApiHandler):
    PARAMS = {"rec": True, "start": False, "stop": False}

    async def get(self) -> None:
        texts = [v.decode("ascii", "replace") for v in self.request.query_arguments.get("rec", [])]
        if not texts:
            raise HTTPError(400, log_message="rec is missing")
        if len(texts) > len(self.state.recordings) or len(set(texts)) != len(texts):
            raise HTTPError(400, log_message="each recording may be named once")
        recs = [self.recording(t) for t in texts]
        start, stop = self.time_range()
        channels: list[Channel] = [r.channel for r in recs]
        rows: int = await self.run(data.csv_rows, channels, start, stop)
        if rows > MAX_CSV_SAMPLES:
            raise HTTPError(413, log_message=f"the range holds {rows} samples, more than the "
                                             f"{MAX_CSV_SAMPLES} a CSV is made of: zoom in")
        name = "_".join(re.sub(r"[^A-Za-z0-9._-]+", "_", r.label) for r in recs)[:80] or "recording"
        self.set_header("Content-Type", "text/csv; charset=utf-8")
        self.set_header("Content-Disposition", f'attachment; filename="{name}.csv"')
        self.set_header("Cache-Control", "no-store")
        blocks: Iterator[bytes] = await self.run(data.csv_blocks, channels, start, stop)
        try:
            while True:
                block = await self.run(next, blocks, None)
                if block is None:
                    break
                self.write(block)
                await self.flush()
        except StreamClosedError:
            return  # the browser went away: nothing more to send
        self.finish()


def routes(state: State) -> list[Any]:
    """The requests above, for the server to put under its token."""
    return [(r"/api/recordings", RecordingsHandler, {"state": state}),
            (r"/api/data", DataHandler, {"state": state}),
            (r"/api/csv", CsvHandler, {"state": state})]
