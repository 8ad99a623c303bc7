# Developer entry points. `make test` and `make demo` work as the first command on a
# fresh machine: both install what is missing and build first.
SHELL := /bin/bash
PYENV ?= $(shell command -v pyenv 2>/dev/null || echo $(HOME)/.pyenv/bin/pyenv)
# Python 3.13 from pyenv, else the python3.13 on the PATH.
PY_PREFIX = $(shell $(PYENV) prefix 3.13 2>/dev/null || python3.13 -c 'import sys; print(sys.prefix)' 2>/dev/null)
PYTHON = $(PY_PREFIX)/bin/python3.13
JOBS ?= $(shell nproc)
BUILD ?= build
# Debian's pytest runs under pyenv's 3.13 with Debian's dist-packages on the path.
PYTEST = env PYTHONPATH=$(CURDIR)/$(BUILD)/python:/usr/lib/python3/dist-packages \
	$(PYTHON) -W ignore::DeprecationWarning -m pytest -p no:cacheprovider -W ignore::DeprecationWarning
FUZZ_SECONDS ?= 60
# The one sanitizer build: clang, AddressSanitizer and UndefinedBehaviorSanitizer, the
# C++ tests and the fuzz targets (`make asan`, `make fuzz`, `make fuzz-smoke`).
SAN_BUILD ?= build-asan
# Extra cmake arguments for both builds (CI passes -DZENTOQ_WERROR=ON); when given, the
# builds are configured again so that they take effect.
ZQ_CMAKE_ARGS ?=
ifneq ($(strip $(ZQ_CMAKE_ARGS)),)
.PHONY: $(BUILD)/build.ninja $(SAN_BUILD)/build.ninja
endif

.PHONY: deps configure build test test-cpp test-python demo bench asan asan-build fuzz fuzz-smoke reliability clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) -DPython3_ROOT_DIR=$(PY_PREFIX) $(ZQ_CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# A hung test dumps every thread's stack after 4 minutes; the run as a whole is bounded.
test-python:
	timeout -k 10 1200 $(PYTEST) -q -o faulthandler_timeout=240 tests/python

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-python

# The module and what it links, nothing more.
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target _zentoq
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/quickstart.py

$(SAN_BUILD)/build.ninja:
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(SAN_BUILD) -G Ninja -DZENTOQ_FUZZ=ON -DZENTOQ_PYTHON=OFF \
		-DCMAKE_BUILD_TYPE=Sanitize $(ZQ_CMAKE_ARGS)

# The C++ tests under the sanitizers; the slow campaigns run with the smaller bounds they
# take under ZENTOQ_SANITIZED (the main build runs them in full).
asan-build: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)

asan: asan-build
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900

fuzz: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(SAN_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(SAN_BUILD) 5 $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DZENTOQ_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
		-DPython3_EXECUTABLE=$(PYTHON) -DPython3_ROOT_DIR=$(PY_PREFIX)
	cmake --build build-bench -j $(JOBS)
	scripts/run-bench build-bench $(PYTHON)

RELIABILITY_ARGS ?=
# The long crash, power-cut, I/O-fault and damage campaign (CI runs a bounded one as
# test_reliability). The engine's expected warnings are filtered from the output.
reliability: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target reliability_campaign
	set -o pipefail; $(BUILD)/reliability_campaign $(RELIABILITY_ARGS) 2>&1 | grep -v '^Warning: '

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz build-bench build-wheel
