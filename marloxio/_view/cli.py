"""marlox-view: recordings in the browser.

    marlox-view [--port N] [--host ADDRESS] [--open] SOURCE...

Serves the page on 127.0.0.1 (unless --host), on a free port (unless
--port), every path under a random token that the printed address holds.
Runs until interrupted. Exit status: 0 after Ctrl-C, 1 when no recording
could be read or the port cannot be had, 2 for a usage error or a missing
extra.
"""

from __future__ import annotations

import argparse
import os
import secrets
import socket
import sys
from typing import Any

PROG = "marlox-view"


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s [options] SOURCE...",
        description="Show imc .raw recordings in the browser: the files given and every *.raw "
                    "below the folders given. Prints the page's address, which holds a random "
                    "token: only requests that carry it are answered.",
        epilog="Exit status: 0 after Ctrl-C, 1 no recording readable or no port, 2 usage error.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help="a .raw file or a folder of them")
    p.add_argument("--port", type=int, default=0, metavar="N", help="the port (default: a free one)")
    p.add_argument("--host", default="127.0.0.1", metavar="ADDRESS",
                   help="the address to listen on (default 127.0.0.1, this machine only)")
    p.add_argument("--open", action="store_true", help="open the page in the browser")
    p.add_argument("--threads", type=int, metavar="N",
                   help="requests computed at once (default: the usable cores, at most 16)")
    return p


def _say(text: str) -> None:
    enc = sys.stderr.encoding or "utf-8"
    sys.stderr.write(text.encode(enc, "backslashreplace").decode(enc) + "\n")


def _usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _quiet_log(handler: Any) -> None:
    """Tornado's access log, for server failures only: a refused request is
    answered, not reported."""
    if handler.get_status() >= 500:
        _say(f"{PROG}: {handler.get_status()} {handler.request.method} {handler.request.path}")


class Viewer:
    """A viewer's server on the current IO loop: `url` the page's address,
    `recordings` what it serves. start() starts answering, stop() stops."""

    def __init__(self, sources: list[str], *, host: str = "127.0.0.1", port: int = 0,
                 threads: int | None = None, token: str | None = None) -> None:
        """Reads the sources and binds the port. Raises sources.NoSuchSource,
        OSError for the port, ValueError when no recording reads."""
        from bokeh.application import Application
        from bokeh.application.handlers.function import FunctionHandler
        from bokeh.server.server import BaseServer
        from bokeh.server.tornado import BokehTornado
        from tornado.httpserver import HTTPServer
        from tornado.ioloop import IOLoop
        from tornado.netutil import bind_sockets

        from . import api, page, sources as found

        recordings, failed = found.collect(sources)
        for path, reason in failed:
            _say(f"{path}: {reason}")
        if not recordings:
            raise ValueError("no recording to show")
        self.recordings = recordings
        self.state = state = api.State(recordings, threads or min(16, _usable_cores()))
        token = token or secrets.token_hex(16)
        prefix = f"/{token}/"

        def make(doc: Any) -> None:
            page.make_document(doc, state, prefix + "api/")

        sockets = bind_sockets(port, address=host)
        try:
            bound = sockets[0].getsockname()[1]
            shown = "127.0.0.1" if host in ("", "0.0.0.0") else "::1" if host == "::" else host
            # The page's websocket is opened from the page's own origin only:
            # the address printed, and on every address the machine's names.
            names = [shown, "localhost", "127.0.0.1"]
            if host in ("", "0.0.0.0", "::"):
                names += [socket.gethostname(), socket.getfqdn()]
            origins = [f"{name}:{bound}" for name in dict.fromkeys(names)]
            app = BokehTornado({"/": Application(FunctionHandler(make))}, prefix=token,
                               extra_patterns=api.routes(state), extra_websocket_origins=origins,
                               ico_path="none", use_index=False, log_function=_quiet_log,
                               websocket_max_message_size_bytes=16 * 1024 * 1024)
            http = HTTPServer(app, max_header_size=64 * 1024, max_body_size=64 * 1024)
            http.add_sockets(sockets)
        except BaseException:
            for s in sockets:
                s.close()
            raise
        self.server = BaseServer(IOLoop.current(), app, http)
        self.port = bound
        self.url = f"http://{f'[{shown}]' if ':' in shown else shown}:{bound}{prefix}"

    def start(self) -> None:
        self.server.start()

    def stop(self) -> None:
        self.server.stop()
        self.state.pool.shutdown(wait=False, cancel_futures=True)


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port wants a number from 0 to 65535")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads wants a number of at least 1")
    try:
        import bokeh  # noqa: F401
    except ImportError:
        _say(f"{PROG} needs bokeh, which is not installed: pip install 'marlox[view]'")
        return 2
    from .sources import NoSuchSource
    try:
        viewer = Viewer(args.sources, host=args.host, port=args.port, threads=args.threads)
    except NoSuchSource as e:
        parser.error(str(e))
    except ValueError as e:
        _say(f"{PROG}: {e}")
        return 1
    except ImportError as e:  # pyarrow, for an export's catalog
        _say(f"{PROG}: {e}")
        return 2
    except OSError as e:
        _say(f"{PROG}: cannot listen on {args.host}:{args.port}: {e.strerror or e}")
        return 1
    n = len(viewer.recordings)
    print(f"{PROG}: {n} recording{'s' if n != 1 else ''} at {viewer.url}", flush=True)
    viewer.start()
    if args.open:
        import webbrowser
        viewer.server.io_loop.add_callback(webbrowser.open, viewer.url)
    try:
        viewer.server.io_loop.start()
    except KeyboardInterrupt:
        pass
    finally:
        viewer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
