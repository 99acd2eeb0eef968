# make run     set up, build the program only and run the main job (an atlas meshed)
# make install install the program to $(PREFIX)/bin (default /usr/local; sudo for it)
# make test  set up, build, run every test but the slow ones (plain and sanitizer builds)
# make bench set up, build and run the benchmarks (JSON in build-bench/)
# JOBS: the cores this process may use (nproc honours taskset and cgroups).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) -LE slow
# ctest -j fills the cores, so each test runs its multi-core stages on one
# thread (hardware_concurrency ignores taskset: a test would otherwise start
# a thread per core of the host); a KOR_THREADS from the caller overrides it.
# Tests that compare thread counts name their own.
TEST_THREADS ?= $(or $(KOR_THREADS),1)
CTEST_RUN = KOR_THREADS=$(TEST_THREADS) ctest
CTEST = $(CTEST_RUN) $(CTEST_FLAGS)

.PHONY: setup build build-asan run test test-plain test-asan test-nolibz test-slow bench clean \
        build-only build-asan-only test-plain-only test-slow-only test-nolibz-only test-asan-only \
        program program-only install

setup:
	@bash scripts/setup.sh

# The *-only targets are the phases without their prerequisites (.ci/run
# times them one by one).
build: setup
	@$(MAKE) --no-print-directory build-only

build-only:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the tests (what `make run` and `make install`
# need): a fifth of the compile steps of `build`.
program: setup
	@$(MAKE) --no-print-directory program-only

program-only:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target korvane

# Copies the built program (and nothing else) to $(PREFIX)/bin. It builds
# nothing, so that `sudo make install` after `make run` leaves no file in
# $(BUILD) owned by root.
PREFIX ?= /usr/local
install:
	@test -x $(BUILD)/driver/korvane || { echo "make install: no $(BUILD)/driver/korvane yet; run make run (or make program) first" >&2; exit 2; }
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

build-asan: setup
	@$(MAKE) --no-print-directory build-asan-only

# The peer libraries (CGAL behind the tests' expected values) are compiled
# once, uninstrumented, in the plain build, when there is one: the sanitizer
# build links them from there.
PEER_BUILD = $(if $(wildcard $(BUILD)/CMakeCache.txt),$(abspath $(BUILD)))

build-asan-only:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON \
	  -DKOR_PEER_BUILD=$(PEER_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The main job: the labelled tet mesh of a white-matter atlas (2 mm, from the
# mricron-data package that setup installs) written to $(BUILD)/run-mesh.jmsh;
# ARGS="..." runs korvane with those arguments instead (RUN_ARGS is the same).
RUN_VOLUME ?= /usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz
RUN_ARGS ?=
ARGS ?= $(RUN_ARGS)
run: program
ifeq ($(strip $(ARGS)),)
	@$(BUILD)/driver/korvane -i $(RUN_VOLUME) -o $(BUILD)/run-mesh.jmsh
else
	@$(BUILD)/driver/korvane $(ARGS)
endif

# Every test but the whole-atlas runs labelled `slow` (`make test-slow`).
test-plain: build
	@$(MAKE) --no-print-directory test-plain-only

test-plain-only:
	@cd $(BUILD) && $(CTEST)

# The codec's tables once more with the system zlib switched off.
test-nolibz: build
	@$(MAKE) --no-print-directory test-nolibz-only

test-nolibz-only:
	@cd $(BUILD) && ORBA_NO_LIBZ=1 $(CTEST) -L codec

test-asan: build-asan
	@$(MAKE) --no-print-directory test-asan-only

test-asan-only:
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# The whole-atlas runs, once, in the plain build.
test-slow: build
	@$(MAKE) --no-print-directory test-slow-only

test-slow-only:
	@cd $(BUILD) && $(CTEST_RUN) --output-on-failure -j $(JOBS) -L slow

test: setup
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-nolibz
	@$(MAKE) --no-print-directory test-asan

bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON -DKOR_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
