#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine; skips
# what is already there, so a second run costs next to nothing.
set -euo pipefail

need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)

# Fuzzing (make fuzz, part of make test): clang and its libFuzzer runtime,
# used only by the build-fuzz directory; the other builds stay on g++.
command -v clang++ >/dev/null 2>&1 || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  need+=(libclang-rt-14-dev)

if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${need[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The reader's tests check that numbers read alike under a locale with a
# decimal comma; they skip that check when no such locale exists. Best
# effort: a machine that cannot make one still runs every other test.
if ! locale -a 2>/dev/null | grep -ix 'de_DE\.utf-\?8' >/dev/null; then
  loc_sudo=()
  [ "$(id -u)" -eq 0 ] || loc_sudo=(sudo)
  if ! { command -v localedef && [ -d /usr/share/i18n/locales ]; } >/dev/null 2>&1; then
    echo "installing: locales"
    { "${loc_sudo[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${loc_sudo[@]}" apt-get install -y -qq locales; } >/dev/null 2>&1 || true
  fi
  "${loc_sudo[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 ||
    echo "note: no de_DE.UTF-8 locale, so the decimal-comma test is skipped"
fi

# Python side: a local .venv with what the Python tests need, and the build
# backend, so `make test` can `pip install .` the module without fetching it
# again on every run. Packages are only installed when missing.
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/.venv"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
py_include="$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
[ -f "$py_include/Python.h" ] || {
  echo "installing: python3-dev"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq python3-dev >/dev/null
}
if [ ! -x "$venv/bin/python" ]; then
  if ! python3 -m venv "$venv" >/dev/null 2>&1; then
    rm -rf "$venv"
    echo "installing: python3-venv"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
  fi
fi
py_need="$("$venv/bin/python" - pytest numpy mypy scikit-build-core <<'PY'
import importlib.util, sys
print(" ".join(p for p in sys.argv[1:] if importlib.util.find_spec(p.replace("-", "_")) is None))
PY
)"
if [ -n "$py_need" ]; then
  echo "pip installing: $py_need"
  "$venv/bin/pip" install -q $py_need
fi
