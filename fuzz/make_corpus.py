#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus, made with our own raw-file builder.

  make_corpus.py OUTDIR
      OUTDIR/reader/  raw files: every shared scenario, trimmed to a few
                      hundred samples, and broken variants of them (keys
                      missing or doubled, bad numbers, odd framing, codes cut
                      off at the end of the file)
      OUTDIR/merge/   byte strings for the merge target, which reads its
                      channels out of them

The same bytes on every run; nothing of it is committed.
"""

from __future__ import annotations

import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))

import rawfile  # noqa: E402
from rawfile import SCENARIOS, cb, cd, channel, cn, cp, cr, cs, raw_key  # noqa: E402

MAX_BYTES = 4096


def reader_seeds() -> list[bytes]:
    seeds = [build() for build in SCENARIOS.values()]
    base = dict(samples=list(range(-8, 8)), dtype="int16", factor=0.5, scale_offset=1.0)
    ok = channel(**base)
    seeds += [
        # every sample type, with and without scaling
        *(channel([0, 1, 2, 3], t) for t in rawfile.DTYPES),
        *(channel([1, 2], t, trafo=0) for t in rawfile.DTYPES),
        # keys left out, one at a time
        *(channel(**base, drop=[code]) for code in rawfile.KEY_ORDER),
        # a header key twice, the first one wins
        channel(**base, keys={"CN2": cn(name=b"Second")}, order=[*rawfile.KEY_ORDER[:-1], "CN2", "CS"]),
        # numbers that do not read, or read out of range
        channel(**base, keys={"CD": cd(dt=b"s0.5")}),
        channel(**base, keys={"CD": cd(dt=b"1e999")}),
        channel(**base, keys={"Cb": cb(time_offset=b"nan", size=32)}),
        channel(**base, keys={"CP": cp(type_code=b"99999999999", bits=16)}),
        channel(**base, keys={"CP": cp(type_code=9, bits=16)}),
        channel(**base, keys={"CP": cp(type_code=5, bits=32)}),
        channel(**base, keys={"CR": cr(trafo=0, factor=2.0)}),
        channel(**base, keys={"CR": cr(trafo=2)}),
        channel(**base, keys={"CR": cr(factor=b"0x1p-3", offset=b" -inf")}),
        # fields cut short
        channel(**base, keys={"Cb": raw_key("Cb", b",1,9,1")}),
        channel(**base, keys={"CS": raw_key("CS", b",1,10", end=b"")}),
        channel(**base, keys={"CN": raw_key("CN", b",1,4,a,b")}),
        # a name with a comma and one with a semicolon in it
        channel(**base, name=b"a,b"),
        channel(**base, name=b"a;b"),
        # a sample block of odd length, an empty one, one full of key codes
        channel(b"\x01\x02\x03", "int16"),
        channel(b"", "float64"),
        channel(b"|CD,1,|CS;|CR,|Cb;" * 4, "int16", trafo=0),
        # bytes after the data key, and no separators at all
        channel(**base, trailer=b"\r\n"),
        channel(**base, sep=b""),
        # a header key without its ";" at the end of the file
        ok + b"|NT,1,20,15,3",
        # key codes cut off by the end of the file
        ok[:-1] + b"|C",
        ok[:-1] + b"|",
        b"|CS",
        b"|CS,1,2,1,\x05\x00;",
        b"|CD,1,20,0.001,1,1,s;",
        # no key at all
        b"just some text, no key; nothing |XY here\n",
    ]
    return [s[:MAX_BYTES] for s in seeds]


def merge_seeds() -> list[bytes]:
    rng = random.Random(6)
    seeds = [bytes(range(64)), b"\x00" * 64, b"\xff" * 64]
    seeds += [bytes(rng.randrange(256) for _ in range(rng.randrange(16, 512))) for _ in range(24)]
    return seeds


def write_all(directory: str, seeds: list[bytes]) -> None:
    os.makedirs(directory, exist_ok=True)
    for data in seeds:
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    write_all(os.path.join(argv[1], "reader"), reader_seeds())
    write_all(os.path.join(argv[1], "merge"), merge_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
