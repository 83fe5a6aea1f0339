# The project's front door: `make demo` builds the programs and shows them on
# generated sample files, `make test` installs what is missing and runs every
# test (what CI runs).
BUILD ?= build
JOBS ?= $(shell nproc)
# pytest runs its tests on this many worker processes (pytest-xdist); every
# test has a time limit (pytest-timeout, set in pyproject.toml), which the
# sanitizer runs raise.
PYTEST_JOBS ?= $(JOBS)
PYTEST = .venv/bin/python -m pytest -q -n $(PYTEST_JOBS)

.PHONY: all build test check sanitize tsan fuzz deps clean demo bench

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

deps:
	tools/ensure-deps.sh

# `make check` runs the tests of the plain build, for quick work; `make test`
# (what CI runs) adds the sanitizer builds and a bounded fuzz run.
test: check sanitize tsan fuzz

check: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	.venv/bin/pip install -q --no-build-isolation '.[all]'
	MARLOX_BUILD_DIR=$(BUILD) $(PYTEST) tests

# The sanitizer builds' Python side: their module marlox and package core,
# laid out by tools/sanitized-python.sh in BUILD/python, imported by the
# .venv's interpreter with the sanitizer's runtime preloaded (libstdc++ too:
# the runtime looks up the C++ exception functions when it starts, before
# any module that needs them is loaded). The .venv must hold the installed
# package (make check installs it).
# $(call sanitized_python,RUNTIME,BUILD)
sanitized_python = LD_PRELOAD="$$(g++ -print-file-name=$(1)) $$(g++ -print-file-name=libstdc++.so.6)" \
  PYTHONPATH=$(abspath $(2))/python MARLOX_BUILD_DIR=$(2)

# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan): the C++ tests
# and the program tests again, any report, a leak included, failing the run;
# then the Python tests whose module code loads big files, fails half-way or
# runs on threads, with the sanitized modules (leaks are not checked there:
# the interpreter keeps what it allocated at its exit).
ASAN_BUILD ?= build-asan
SANITIZE_TESTS ?= tests/test_programs.py tests/test_info.py tests/test_hostile.py tests/test_faults.py \
  tests/test_bounded_convert.py tests/test_big_tables.py tests/test_merge_chunks.py
SANITIZE_PYTHON_TESTS ?= tests/test_module.py tests/test_module_resources.py tests/test_module_lifetime.py \
  tests/test_marloxio.py tests/test_marloxio_core.py tests/test_marloxio_lazy.py tests/test_marloxio_merge.py \
  tests/test_marloxio_frames.py tests/test_export.py tests/test_scan_stream.py
# Threads that the interpreter ends at its exit unwind by glibc's forced
# unwinding, which the modules catch by reference as glibc asks; UBSan takes
# that reference for a null one. Both tests run under ThreadSanitizer.
SANITIZE_PYTHON_DESELECT ?= \
  --deselect tests/test_module_lifetime.py::test_threads_loading_and_printing_when_the_interpreter_exits_end_quietly \
  --deselect tests/test_marloxio.py::test_threads_inside_the_core_when_the_interpreter_exits_end_quietly
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SANITIZER_PYTHON_ENV = ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 -DMARLOX_SANITIZE=ON \
	  -DMARLOX_BUILD_BENCH=OFF -DMARLOX_BUILD_PYTHON=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	$(SANITIZER_ENV) MARLOX_BUILD_DIR=$(ASAN_BUILD) $(PYTEST) --timeout=1200 $(SANITIZE_TESTS)
	tools/sanitized-python.sh $(ASAN_BUILD)
	$(SANITIZER_PYTHON_ENV) $(call sanitized_python,libasan.so,$(ASAN_BUILD)) \
	  $(PYTEST) --timeout=1200 $(SANITIZE_PYTHON_DESELECT) $(SANITIZE_PYTHON_TESTS)

# ThreadSanitizer (build-tsan): the C++ tests, the programs whose tables and
# merges are made on several threads, and the Python tests that load, print,
# read and merge from many threads or outside the interpreter lock, with the
# sanitized modules. tests/tsan-suppressions.txt names the libraries built
# without it whose own locking it cannot see.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= tests/test_programs.py tests/test_big_tables.py tests/test_merge_chunks.py \
  tests/test_bounded_convert.py tests/test_module.py tests/test_module_resources.py tests/test_module_lifetime.py \
  tests/test_marloxio.py tests/test_marloxio_core.py tests/test_marloxio_lazy.py tests/test_marloxio_merge.py \
  tests/test_scan_stream.py
# die_after_fork=0: the worker pool's test starts threads in a child of
# fork(), which ThreadSanitizer refuses by default.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$(abspath tests/tsan-suppressions.txt)

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 -DMARLOX_SANITIZE_THREAD=ON \
	  -DMARLOX_BUILD_BENCH=OFF -DMARLOX_BUILD_PYTHON=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)
	tools/sanitized-python.sh $(TSAN_BUILD)
	$(TSAN_ENV) $(call sanitized_python,libtsan.so,$(TSAN_BUILD)) $(PYTEST) --timeout=1200 $(TSAN_TESTS)

# The fuzz targets side by side for a bounded time (clang, build-fuzz):
# FUZZ_SECONDS=1800 for a long run. A finding fails with its input printed.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: deps
	MARLOX_FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) fuzz/run.sh $(FUZZ_SECONDS)

# The benchmark table (bench/run.py), never part of `make test`: its own
# build, the module installed into .venv with numpy and pandas beside it
# (ensure-deps puts them there), and tsdownsample, which only the overview
# row measures against.
BENCH_BUILD ?= build-bench

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	.venv/bin/pip install -q --no-build-isolation '.[all]'
	.venv/bin/pip install -q tsdownsample || echo "no tsdownsample: the overview row has no comparison"
	.venv/bin/python bench/run.py --build $(BENCH_BUILD)

# Every build directory made here; the .venv stays (it takes a while to fill).
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(DEMO_BUILD)

# Two generated channels (pressure every 1 ms, temperature every 10 ms): one
# converted on its own, both merged on one time axis. The merger prints one
# progress line per row, so its console output goes to a file of which the
# first lines are shown.
#
# The demo needs only the compiler, CMake and Python 3 (ensure-deps --build)
# and builds only the three programs, with neither tests nor benchmarks, so
# it runs where GoogleTest is not installed. It has a build directory of its
# own: configuring build/ without tests would leave that cache without them
# for the next `make check`, and whatever `make test` left in build/ does not
# matter here. Its last steps, marlox-export of the sample files and a
# picture of them (marlox-plot), need the package: ensure-deps --python
# makes the .venv with what `pip install .[export,plot,view]` needs (no
# GoogleTest, clang or test packages); view brings Bokeh, so that the
# marlox-view command the demo ends with works as printed.
DEMO_BUILD ?= build-demo
DEMO := $(DEMO_BUILD)/examples
PROGRAMS := marlox-convert marlox-merge marlox-info

demo:
	tools/ensure-deps.sh --build
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DMARLOX_BUILD_TESTS=OFF -DMARLOX_BUILD_BENCH=OFF -DMARLOX_BUILD_PYTHON=OFF
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(PROGRAMS)
	python3 examples/make_examples.py $(DEMO)
	$(DEMO_BUILD)/marlox-convert $(DEMO)/pressure.raw $(DEMO)/pressure.txt
	$(DEMO_BUILD)/marlox-merge $(DEMO)/pressure.raw $(DEMO)/temperature.raw $(DEMO)/merged.txt \
	  > $(DEMO)/merge-console.txt
	@echo; echo "== $(DEMO)/pressure.txt (marlox-convert), first lines:"
	@head -n 6 $(DEMO)/pressure.txt
	@echo; echo "== console output of marlox-merge, first lines of $$(wc -l < $(DEMO)/merge-console.txt):"
	@head -n 10 $(DEMO)/merge-console.txt
	@echo; echo "== $(DEMO)/merged.txt (marlox-merge), first lines:"
	@head -n 12 $(DEMO)/merged.txt
	@echo; echo "== marlox-info on the sample files:"
	@$(DEMO_BUILD)/marlox-info $(DEMO)/*.raw
	@echo; echo "== marlox-export of the sample files to Parquet in $(DEMO)/export, twice (the rerun skips):"
	tools/ensure-deps.sh --python
	.venv/bin/pip install -q --no-build-isolation '.[export,plot,view]'
	.venv/bin/marlox-export $(DEMO) $(DEMO)/export
	.venv/bin/marlox-export $(DEMO) $(DEMO)/export
	@echo; echo "== marlox-plot of the sample files, stacked on one time axis:"
	.venv/bin/marlox-plot $(DEMO)/*.raw -o $(DEMO)/samples.png
	@echo "wrote $(DEMO)/samples.png; to look at the recordings in the browser: .venv/bin/marlox-view --open $(DEMO) (or its export, $(DEMO)/export)"
	@echo; echo "== $(DEMO)/export read as one table (pyarrow.dataset), rows and mean value by channel:"
	@.venv/bin/python -c "import pyarrow.dataset as ds; t = ds.dataset('$(DEMO)/export').to_table().unify_dictionaries(); \
	  print(t.num_rows, 'rows of', t.column_names); \
	  g = t.group_by(['channel', 'unit']).aggregate([('value', 'count'), ('value', 'mean'), ('time', 'max')]); \
	  [print(f\"  {r['channel']:<12} {r['unit']:<5} {r['value_count']:>6} rows, mean {r['value_mean']:.4f}, last at {r['time_max']} s\") \
	   for r in sorted(g.to_pylist(), key=lambda r: r['channel'])]"
	@echo; echo "== $(DEMO)/export/_catalog, a row per recording:"
	@# Only the printed columns: without pandas, pyarrow cannot make source_mtime's
	@# nanoseconds into Python datetimes.
	@.venv/bin/python -c "import pyarrow.parquet as pq; \
	  shown = ['file', 'channel', 'samples', 'dt', 'time_unit', 'status']; \
	  [print(f\"  {r['file']:<18} {r['channel']:<12} {r['samples']:>6} samples every {r['dt']} {r['time_unit']}, {r['status']}\") \
	   for r in pq.read_table('$(DEMO)/export/_catalog', columns=shown).to_pylist()]"
