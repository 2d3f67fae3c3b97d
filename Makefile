# make test: install what is missing, build, run every test.
# make run:  build and start vantaged in the foreground on the simulated platform, state under ./.state
JOBS ?= $(shell nproc)
PRESET ?= default

.PHONY: all deps configure build test run asan-test bench clean

all: build

deps:
	@Tools/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

asan-test:
	@$(MAKE) --no-print-directory test PRESET=asan

run: build
	@mkdir -p .state
	@# A signal ends the daemon with status 1: that is how it is meant to stop here.
	@VANTAGED_ROOT=$(CURDIR)/.state ./build/$(PRESET)/Daemon/vantaged/vantaged; status=$$?; [ $$status -le 1 ]

# make bench: every benchmark program (each ratio the median of 7 repetitions, wall and CPU time), then
# instructions per operation and the ratios by instructions, counted by callgrind (Benchmarks/README.md).
bench: build
	@for b in build/$(PRESET)/Benchmarks/*_bench; do $$b || exit 1; done
	@Benchmarks/instructions.sh build/$(PRESET)/Benchmarks

clean:
	rm -rf build
