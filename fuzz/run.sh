#!/usr/bin/env bash
# fuzz/run.sh [SECONDS] [libFuzzer options...]
#
# Builds the fuzz targets with clang into build-fuzz (or $MARLOX_FUZZ_BUILD),
# makes the seed corpus with our own generator and runs the six targets at
# once for a bounded time: fuzz_reader (raw files through the reader and its
# table writer), fuzz_info (raw files through marlox-info's summary and both
# its output forms), fuzz_bounded (the bounded reader against the loading
# one) and fuzz_salvage (the bounded reader's options for files from the
# field against a model, cut at every length) and fuzz_overview (the
# bounded reader's overview against a model over the samples) for SECONDS
# (default 60), fuzz_merge, whose input space is the smallest, for half of
# it. fuzz_info, fuzz_bounded, fuzz_salvage and fuzz_overview start from
# the reader's seeds, since they
# take the same raw files. Inputs that found new
# coverage stay in build-fuzz/corpus/TARGET, so later runs start from there.
# A crash, a sanitizer report, a timeout or a memory blow-up fails the run,
# and the input that caused it is printed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MARLOX_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
jobs="$(nproc)"

CXX="${CXX:-clang++}" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLOX_FUZZ=ON -DMARLOX_SANITIZE=ON -DMARLOX_BUILD_TESTS=OFF -DMARLOX_BUILD_BENCH=OFF \
  -DMARLOX_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_reader fuzz_merge fuzz_info fuzz_bounded fuzz_salvage \
  fuzz_overview

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/artifacts" "$work/tmp" \
  "$build/corpus/reader" "$build/corpus/merge" "$build/corpus/info" "$build/corpus/bounded" \
  "$build/corpus/salvage" "$build/corpus/overview"
python3 "$root/fuzz/make_corpus.py" "$work/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# fuzz TARGET SECONDS SEEDS [OPTIONS...]: runs one target from its own corpus
# and the seeds of kind SEEDS; its log and any reproducer land in $work.
fuzz() {
  local target="$1" time="$2" seeds="$3"
  shift 3
  TMPDIR="$work/tmp" "$build/fuzz/$target" -max_total_time="$time" -rss_limit_mb=2048 \
    -timeout=10 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "$@" \
    "$build/corpus/${target#fuzz_}" "$work/seeds/$seeds" >"$work/$target.log" 2>&1
}

targets=(fuzz_reader fuzz_merge fuzz_info fuzz_bounded fuzz_salvage fuzz_overview)
status=0
pids=()
fuzz fuzz_reader "$seconds" reader "$@" & pids+=($!)
fuzz fuzz_merge "$(( (seconds + 1) / 2 ))" merge "$@" & pids+=($!)
fuzz fuzz_info "$seconds" reader "$@" & pids+=($!)
fuzz fuzz_bounded "$seconds" reader "$@" & pids+=($!)
fuzz fuzz_salvage "$seconds" reader "$@" & pids+=($!)
fuzz fuzz_overview "$seconds" reader "$@" & pids+=($!)
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

for target in "${targets[@]}"; do
  echo "== $target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tail -n 1 || true)"
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" || true
done

shopt -s nullglob
artifacts=("$work"/artifacts/*)
if [ "$status" -ne 0 ] || [ ${#artifacts[@]} -gt 0 ]; then
  for target in "${targets[@]}"; do
    [ -f "$work/$target.log" ] || continue
    echo "== $target log (end):"
    tail -n 60 "$work/$target.log"
  done
  for a in "${artifacts[@]}"; do
    echo "== reproducer $a ($(stat -c %s "$a") bytes; run: $build/fuzz/<target> $a):"
    od -A x -t x1z -v "$a" | head -n 256
  done
  echo "fuzzing failed"
  exit 1
fi
rm -rf "$work/tmp"
