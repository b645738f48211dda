# Thin wrapper around the CMake build. The README's two commands: `make run` and `make test`.
BUILD ?= build/default
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ARGS ?=
PREFIX ?= /usr/local

.PHONY: all build deps run test bench clean install

all: build

deps:
	@tools/check-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds only the shell and what it links, quietly: the build's output is shown when it fails.
run: deps
	@log=$$(mktemp) && \
	if cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >$$log 2>&1 && \
	   cmake --build $(BUILD) -j $(JOBS) --target vantroshell >>$$log 2>&1; then \
	  rm -f $$log; \
	else \
	  cat $$log >&2; rm -f $$log; exit 1; \
	fi
	@exec tools/foreground.sh $(BUILD)/bin/vantroshell $(ARGS)

test: build
	@tools/check-deps.sh test
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@command -v python3 >/dev/null || { echo "error: make bench needs python3 (apt-get install python3)" >&2; exit 1; }
	@bench/run $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf build
