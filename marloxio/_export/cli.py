"""marlox-export: a folder of recordings to Parquet, tables or CSV.

    marlox-export [options] SOURCE... DEST

Exit status: 0 when every file was converted or up to date, 1 when any
failed, 2 for a usage error (nothing is written then), 130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

from .._atomic import Output, write_atomic
from . import FORMATS, LAYOUTS, ExportInterrupted, ExportReport, ExportUsageError, export, usable_cores
from .scheduler import connect, parse_address
from .._catalog import CATALOG_NAME

PROG = "marlox-export"


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s [options] SOURCE... DEST",
        description="Convert imc .raw recordings, and every *.raw below the directories given, "
                    "into DEST, keeping the directories' layout. An output whose input has not "
                    "changed since is skipped.",
        epilog="Exit status: 0 all converted or up to date, 1 some failed, 2 usage error.")
    p.add_argument("paths", nargs="+", metavar="SOURCE... DEST", help=argparse.SUPPRESS)
    p.add_argument("--format", choices=list(FORMATS), default="parquet",
                   help="parquet (default): columns time and the channel's name; table: "
                        "marlox-convert's table (.txt); csv: time,NAME lines (.csv)")
    p.add_argument("--layout", choices=list(LAYOUTS), default=None,
                   help="Parquet only. long (default): every file has the columns file, channel, "
                        "unit, time, value, so that DEST reads as one table; wide: columns time and "
                        "the channel's name, one table per file")
    p.add_argument("--absolute-time", action="store_true",
                   help="long layout: a datetime column, the recording's start time + time")
    p.add_argument("--checksum", "-c", action="store_true",
                   help="compare the inputs' content with what the outputs were made from, not "
                        "their size and modification time (for trees copied with their times kept)")
    p.add_argument("--delete", action="store_true",
                   help="remove the outputs in DEST whose recording is not among the sources")
    p.add_argument("--jobs", "-j", type=int, metavar="N",
                   help=f"files converted at once (default: the usable cores, {usable_cores()} here)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on this Dask distributed scheduler (tcp://HOST:PORT); SOURCE and "
                        "DEST must have the same paths on every worker")
    p.add_argument("--force", action="store_true", help="convert up-to-date files again")
    p.add_argument("--strict", action="store_true",
                   help="count recordings that were cut short as failed instead of converting them")
    p.add_argument("--failures", metavar="FILE", help="write the failures to FILE as JSON lines")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bar, no warnings")
    return p


def _say(text: str) -> None:
    # Paths that are no valid UTF-8 come as surrogates: show their bytes escaped.
    sys.stderr.write(text.encode(sys.stderr.encoding or "utf-8", "backslashreplace")
                     .decode(sys.stderr.encoding or "utf-8") + "\n")


def _write_failures(path: str, report: ExportReport) -> None:
    """JSON lines, placed whole; a device, FIFO or /dev/stdout is written into."""
    text = "".join(json.dumps({"path": shown, "reason": reason}) + "\n" for shown, reason in report.failed)

    def write(f: Output) -> None:
        f.write(text.encode("utf-8"))

    write_atomic(path, write)


def _finish(report: ExportReport, args: argparse.Namespace) -> int:
    for source in report.empty:
        _say(f"{source}: no recording (*.raw) found")
    for rel in report.orphaned:
        done = "deleted" if rel in report.deleted else "its recording is not among the sources"
        _say(f"{os.path.join(args.paths[-1], rel)}: {done}")
    if not args.quiet:
        for shown, warning in report.warnings:
            _say(f"{shown}: warning: {warning}")
    for shown, reason in report.failed:
        _say(f"{shown}: {reason}")
    if report.catalog_problem is not None:
        _say(f"{os.path.join(args.paths[-1], CATALOG_NAME)}: warning: cannot write the catalog: "
             f"{report.catalog_problem} (the next run writes it)")
    status = 0
    if args.failures:
        try:
            _write_failures(args.failures, report)
        except OSError as e:
            _say(f"{PROG}: {args.failures}: {e.strerror}")
            status = 1
    _say(f"{PROG}: {report.summary()}")
    if report.interrupted:
        return 130
    return 1 if report.failed else status


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if len(args.paths) < 2:
        parser.error("give at least one SOURCE and the DEST directory")
    *sources, dest = args.paths
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs wants a number of at least 1")
    if args.jobs is not None and args.scheduler:
        parser.error("--jobs and --scheduler exclude each other: the cluster's workers run the files")
    if args.layout == "long" and args.format != "parquet":
        parser.error("--layout long is a Parquet layout")
    if args.absolute_time and (args.format != "parquet" or args.layout == "wide"):
        parser.error("--absolute-time is a column of the long layout")
    if args.scheduler:
        try:
            parse_address(args.scheduler)
        except ValueError as e:
            # One line, which says what the address should look like: the
            # usage line would add nothing to it.
            _say(f"{PROG}: error: {e}")
            return 2
    client = None
    try:
        if args.scheduler:
            try:
                client = connect(args.scheduler)
            except ImportError as e:
                parser.error(str(e))
            except OSError as e:  # refused, no such host, no answer in time
                _say(f"{PROG}: cannot reach the scheduler {args.scheduler}: {e.strerror or e}")
                return 2
        report = export(sources, dest, format=args.format, layout=args.layout, jobs=args.jobs,
                        client=client, force=args.force, strict=args.strict,
                        progress=False if args.quiet else None, absolute_time=args.absolute_time,
                        checksum=args.checksum, delete=args.delete)
    except ExportUsageError as e:
        parser.error(str(e))
    except ImportError as e:
        _say(f"{PROG}: {e}")
        return 2
    except ExportInterrupted as e:
        return _finish(e.report, args)
    except KeyboardInterrupt:
        return 130  # before any file was started
    finally:
        if client is not None:
            client.close()
    return _finish(report, args)


if __name__ == "__main__":
    sys.exit(main())
