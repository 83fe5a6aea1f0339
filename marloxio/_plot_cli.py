"""marlox-plot: a picture of one or several recordings, for reports and thumbnails.

    marlox-plot SOURCE... -o OUT.png [--width PX] [--height PX] [--start T] [--stop T] [--absolute-time]

Each recording (the files given, and every *.raw below the directories
given, in name order) is a row of the picture, all on one time axis, drawn
at the picture's pixel width from the overview of the file: a recording of
any length is read only for a few values per pixel column. The format
follows OUT's suffix (png, svg, pdf, ...; png without one). The picture is
written under a temporary name and renamed when complete.

Exit status: 0 written, 1 a recording could not be read or the picture not
written (nothing is left under OUT then), 2 for a usage error.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

import numpy as np

from ._atomic import Output, write_atomic
from ._errors import RawFileError
from ._fields import require
from ._plot import as_channels, plot

PROG = "marlox-plot"


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s SOURCE... -o OUT.png [options]",
        description="Draw imc .raw recordings (and every *.raw below the directories given) stacked "
                    "on one time axis into a picture.",
        epilog="Exit status: 0 written, 1 a recording or the picture failed, 2 usage error.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help=argparse.SUPPRESS)
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="the picture; its suffix chooses the format (png, svg, pdf, ...)")
    p.add_argument("--width", type=int, default=1600, metavar="PX", help="width in pixels (default 1600)")
    p.add_argument("--height", type=int, metavar="PX",
                   help="height in pixels (default 120 and 220 per recording)")
    p.add_argument("--dpi", type=float, default=100.0, help="pixels per inch, for text sizes (default 100)")
    p.add_argument("--start", metavar="T",
                   help="draw from this time on (the time axis' unit; a date and time with --absolute-time)")
    p.add_argument("--stop", metavar="T", help="draw up to this time")
    p.add_argument("--absolute-time", action="store_true",
                   help="put each recording at its start time, so that recordings of one run line up")
    return p


def recordings(sources: Sequence[str]) -> list[str]:
    """The files given, and the *.raw files (any case) below the directories
    given, each directory's in name order."""
    found: list[str] = []
    for src in sources:
        if not os.path.isdir(src):
            found.append(src)
            continue
        below = []
        for root, dirs, files in os.walk(src):
            dirs.sort()
            below += [os.path.join(root, f) for f in sorted(files) if f.lower().endswith(".raw")]
        if not below:
            raise FileNotFoundError(2, "no *.raw file below the directory", src)
        found += below
    return found


def _bound(text: str | None, absolute: bool) -> object:
    if text is None:
        return text
    if absolute:
        try:
            return np.datetime64(text, "ns")
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a date and time: {text!r} (as 2024-03-15T10:30:12.5)") from None
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a time: {text!r} (a date and time needs --absolute-time)") from None


def _say(text: str) -> None:
    # Paths that are no valid UTF-8 come as surrogates: show their bytes escaped.
    enc = sys.stderr.encoding or "utf-8"
    sys.stderr.write(f"{PROG}: " + text.encode(enc, "backslashreplace").decode(enc) + "\n")


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    a = parser.parse_args(argv)
    if a.width < 16 or (a.height is not None and a.height < 16) or not a.dpi > 0:
        parser.error("the picture needs a width and height of at least 16 pixels and a positive dpi")
    try:
        start, stop = _bound(a.start, a.absolute_time), _bound(a.stop, a.absolute_time)
    except argparse.ArgumentTypeError as e:
        parser.error(str(e))
    try:
        figure_module = require("matplotlib.figure", "plot", PROG)
        channels = as_channels(recordings(a.sources))
        height = a.height if a.height is not None else 120 + 220 * len(channels)
        # A figure of its own, not pyplot's: no window, no global state.
        figure = figure_module.Figure(figsize=(a.width / a.dpi, height / a.dpi), dpi=a.dpi)
        plot(channels, start=start, stop=stop, absolute_time=a.absolute_time, figure=figure)
        suffix = os.path.splitext(a.output)[1].lower().lstrip(".")

        def write(out: Output) -> None:
            figure.savefig(out, format=suffix or "png", dpi=a.dpi)

        write_atomic(a.output, write)
    except (OSError, RawFileError, ValueError, ImportError) as e:
        _say(str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
