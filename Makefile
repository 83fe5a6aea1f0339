# The project's front door: `make demo` shows the tools on generated sample
# files, `make test` installs what is missing and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test deps clean demo

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

deps:
	tools/ensure-deps.sh

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	.venv/bin/pip install -q --no-build-isolation .
	MARLOX_BUILD_DIR=$(BUILD) .venv/bin/python -m pytest tests -q

clean:
	rm -rf $(BUILD)

# Two generated channels (pressure every 1 ms, temperature every 10 ms): one
# converted on its own, both merged on one time axis. The merger prints one
# progress line per row, so its console output goes to a file of which the
# first lines are shown.
DEMO := $(BUILD)/examples

demo: build
	python3 examples/make_examples.py $(DEMO)
	$(BUILD)/marlox-convert $(DEMO)/pressure.raw $(DEMO)/pressure.txt
	$(BUILD)/marlox-merge $(DEMO)/pressure.raw $(DEMO)/temperature.raw $(DEMO)/merged.txt \
	  > $(DEMO)/merge-console.txt
	@echo; echo "== $(DEMO)/pressure.txt (marlox-convert), first lines:"
	@head -n 6 $(DEMO)/pressure.txt
	@echo; echo "== console output of marlox-merge, first lines of $$(wc -l < $(DEMO)/merge-console.txt):"
	@head -n 10 $(DEMO)/merge-console.txt
	@echo; echo "== $(DEMO)/merged.txt (marlox-merge), first lines:"
	@head -n 12 $(DEMO)/merged.txt
	@echo; echo "== marlox-info on the sample files:"
	@$(BUILD)/marlox-info $(DEMO)/*.raw
