# Thin wrapper around the CMake build. The README's two commands: `make run` and `make test`.
BUILD ?= build/default
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all build deps run test bench clean

all: build

deps:
	@tools/check-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/vantroshell ]; then \
	  exec $(BUILD)/bin/vantroshell $(ARGS); \
	else \
	  echo "Built everything there is; the shell (vantroshell) is not part of the build yet."; \
	fi

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@command -v python3 >/dev/null || { echo "error: make bench needs python3 (apt-get install python3)" >&2; exit 1; }
	@bench/run $(BUILD)

clean:
	rm -rf build
