#!/usr/bin/env bash
# tools/ensure-deps.sh [--build | --python]
#
# Installs what is missing on a fresh Debian machine and skips what is already
# there, so a second run costs next to nothing.
#   (no option)  what `make test` needs: the compiler, CMake, make, Python 3,
#                GoogleTest, pkg-config, clang with libFuzzer, a decimal-comma
#                locale and the local .venv with the Python test packages;
#   --build      only what `make demo` needs to build and run the programs:
#                the compiler, CMake, make, and Python 3 for the script that
#                writes the sample files. No GoogleTest, no clang, no .venv.
#   --python     what the demo's export needs on top of that: the .venv with
#                the build backend, numpy, pyarrow and tqdm, for
#                `pip install .[export]`. No test packages.
set -euo pipefail

case "${1:-}" in
  "") mode=all ;;
  --build) mode=build ;;
  --python) mode=python ;;
  *) echo "usage: tools/ensure-deps.sh [--build | --python]" >&2; exit 2 ;;
esac

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# apt_install PACKAGE...: one update and one install for all of them.
apt_install() {
  echo "installing: $*"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "$@" >/dev/null
}

need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
command -v python3 >/dev/null 2>&1 || need+=(python3)

if [ "$mode" = all ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  # The installed package is also tried through pkg-config's marlox.pc.
  command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
  # Fuzzing (make fuzz, part of make test): clang and its libFuzzer runtime,
  # used only by the build-fuzz directory; the other builds stay on g++.
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
    need+=(libclang-rt-14-dev)
  # The viewer's tests drive Debian's own browser headless through its driver.
  command -v chromium >/dev/null 2>&1 || need+=(chromium)
  command -v chromedriver >/dev/null 2>&1 || need+=(chromium-driver)
fi

[ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"
[ "$mode" = build ] && exit 0

if [ "$mode" = all ]; then

# The reader's tests check that numbers read alike under a locale with a
# decimal comma; they skip that check when no such locale exists. Best
# effort: a machine that cannot make one still runs every other test.
if ! locale -a 2>/dev/null | grep -ix 'de_DE\.utf-\?8' >/dev/null; then
  if ! { command -v localedef && [ -d /usr/share/i18n/locales ]; } >/dev/null 2>&1; then
    echo "installing: locales"
    { "${as_root[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq locales; } >/dev/null 2>&1 || true
  fi
  "${as_root[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 ||
    echo "note: no de_DE.UTF-8 locale, so the decimal-comma test is skipped"
fi
fi

# Python side: a local .venv with what the Python tests need, and the build
# backend, so `make test` can `pip install .` the module without fetching it
# again on every run; pandas and pyarrow for marloxio's pandas, Arrow and
# Parquet paths, which its tests try; tqdm and Dask distributed for
# marlox-export's progress bar and cluster path; matplotlib for the plots
# and marlox-plot (the demo ends with one); pytest-timeout and
# pytest-xdist for the time limit of every test and the parallel run; Bokeh
# and Selenium for marlox-view and its tests in the browser.
# Packages are only installed when missing. Each is given as PIP-NAME=MODULE.
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/.venv"
py_include="$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
[ -f "$py_include/Python.h" ] || apt_install python3-dev
if [ ! -x "$venv/bin/python" ]; then
  if ! python3 -m venv "$venv" >/dev/null 2>&1; then
    rm -rf "$venv"
    apt_install python3-venv
    python3 -m venv "$venv"
  fi
fi
py_pkgs=(numpy=numpy scikit-build-core=scikit_build_core pyarrow=pyarrow tqdm=tqdm matplotlib=matplotlib)
[ "$mode" = all ] && py_pkgs+=(pytest=pytest pytest-timeout=pytest_timeout pytest-xdist=xdist mypy=mypy pandas=pandas
  bokeh=bokeh selenium=selenium
  "dask[distributed]=distributed" polars=polars duckdb=duckdb)
py_need="$("$venv/bin/python" - "${py_pkgs[@]}" <<'PY'
import importlib.util, sys
pairs = [a.rsplit("=", 1) for a in sys.argv[1:]]
print(" ".join(f"'{pip}'" for pip, module in pairs if importlib.util.find_spec(module) is None))
PY
)"
if [ -n "$py_need" ]; then
  echo "pip installing: $py_need"
  eval "\"\$venv/bin/pip\" install -q $py_need"
fi
