#!/usr/bin/env bash
# tools/sanitized-python.sh BUILD_DIR
#
# Lays out BUILD_DIR/python: the module marlox and the package marloxio with
# the native modules (all of them) of a sanitizer build (BUILD_DIR, configured with
# MARLOX_BUILD_PYTHON=ON), beside a copy of the installed distribution's
# metadata, so that an interpreter started with PYTHONPATH=BUILD_DIR/python
# (and the sanitizer's runtime in LD_PRELOAD) imports these, finds their files
# in the distribution and runs marlox-export on them. The .venv must hold the
# installed package (`pip install .`, as `make check` does).
set -euo pipefail

build="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$build/python"
dist="$("$root/.venv/bin/python" -c 'import importlib.metadata as m; print(m.distribution("marlox")._path)')"

rm -rf "$dest"
mkdir -p "$dest"
cp -r "$root/marloxio" "$dest/"
find "$dest/marloxio" -name __pycache__ -prune -exec rm -rf {} +
rm -f "$dest"/marloxio/*.cpp
cp "$build"/marloxio/*.so "$dest/marloxio/"
cp "$build"/marlox.*.so "$dest/"
cp -r "$dist" "$dest/"
