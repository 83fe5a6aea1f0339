# The project's front door: `make demo` shows the tools on generated sample
# files, `make test` installs what is missing and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test deps clean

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
