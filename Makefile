# Thin wrapper around the CMake build. The README's two commands: `make run` and `make test`.
BUILD ?= build/default
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
# Tests run at once; the suite mostly waits for the simulated line, so more than JOBS may pay.
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
ARGS ?=
PREFIX ?= /usr/local

# The build under cmake is a make of its own: without its "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all build deps run test bench clean install

all: build

# `make build` and `make test` configure every part (CMAKE_FLAGS may turn some off again);
# the first `make run` in a fresh folder only the parts that need no more than a compiler and
# readline, so that it installs no more than that.
EVERY_PART = -DVANTRO_BUILD_TESTS=ON -DVANTRO_BUILD_BENCH=ON -DVANTRO_BUILD_MAN=ON \
             -DVANTRO_BUILD_DAEMON=ON -DVANTRO_BUILD_PORTS=ON
SHELL_PARTS = -DVANTRO_BUILD_TESTS=OFF -DVANTRO_BUILD_BENCH=OFF -DVANTRO_BUILD_MAN=OFF \
              -DVANTRO_BUILD_DAEMON=OFF -DVANTRO_BUILD_PORTS=OFF
# What `make run` builds: the shell and the simulator's programs (vantrosim, vantrosimctl).
RUN_TARGETS = vantroshell vantrosim_program vantrosimctl

deps:
	@tools/check-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(EVERY_PART) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Quiet: at a terminal one line says what it builds while it does; the build's output is shown
# when it fails.
run:
	@tools/check-deps.sh run
	@log=$$(mktemp) && \
	if [ -f $(BUILD)/CMakeCache.txt ]; then parts=; else parts="$(SHELL_PARTS)"; fi && \
	if [ -t 2 ]; then printf '%s' "Building the shell and the simulator's programs in $(BUILD) ..." >&2; fi && \
	if cmake -S . -B $(BUILD) $$parts $(CMAKE_FLAGS) >$$log 2>&1 && \
	   cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) >>$$log 2>&1; then \
	  rm -f $$log; \
	  if [ -t 2 ]; then printf '\r\033[K' >&2; fi; \
	else \
	  if [ -t 2 ]; then echo >&2; fi; \
	  cat $$log >&2; rm -f $$log; exit 1; \
	fi
	@exec tools/foreground.sh $(BUILD)/bin/vantroshell $(ARGS)

test: build
	@tools/check-deps.sh test
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: build
	@command -v python3 >/dev/null || { echo "error: make bench needs python3 (apt-get install python3)" >&2; exit 1; }
	@bench/run $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf build
