# make test: install what is missing, build, run every test.
# make run:  build and start vantaged in the foreground on the simulated platform, state under ./.state
# make fuzz: build the libFuzzer programs (clang, installed when missing) and run each for FUZZ_SECONDS
JOBS ?= $(shell nproc)
PRESET ?= default
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test run asan-test bench fuzz clean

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
	@mkdir -p .state/System/Library/RuraveVaemons
	@# The launch property list's background activities start the services that nothing else uses yet.
	@cp -u Resources/Launch/com.veltrix.vantaged.plist .state/System/Library/RuraveVaemons/
	@# The daemon's own location bundles (the identities its services are authorized under).
	@mkdir -p .state/System/Library/LocationBundles
	@cp -ru Resources/LocationBundles/. .state/System/Library/LocationBundles/
	@# A fresh world starts with location services on, so that an app gets fixes without set-up.
	@mkdir -p .state/var/mobile/Library/Preferences
	@cp -n Resources/Simulation/RunPreferences.plist .state/var/mobile/Library/Preferences/com.veltrix.vantaged.plist
	@# The simulated world's location server: the fake one on loopback, trusted only by this daemon.
	@# A signal ends the daemon with status 1: that is how it is meant to stop here.
	@# The fake GNSS daemon beside it, replaying the outdoor walk; it serves a device profile of GNSS
	@# hardware (cp Resources/Device/WatchGNSS.plist .state/etc/vantaged/device.plist; README).
	@server=$$(Tools/fake-location-server/start-world $(CURDIR)/.state); \
	mkdir -p .state/run; VANTAGED_ROOT=$(CURDIR)/.state ./build/$(PRESET)/Tools/fake-satd/fake-satd & satd=$$!; \
	VANTAGED_ROOT=$(CURDIR)/.state ./build/$(PRESET)/Daemon/vantaged/vantaged; status=$$?; \
	kill $$server $$satd 2>/dev/null; [ $$status -le 1 ]

# Opt-in: not part of test or CI. FUZZ_TARGETS="name ..." runs only those programs.
fuzz:
	@Tools/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@Tools/run-fuzz build/fuzz $(FUZZ_SECONDS)

# make bench: every benchmark program (each ratio the median of 7 repetitions, wall and CPU time), then
# instructions per operation and the ratios by instructions, counted by callgrind (Benchmarks/README.md).
# The programs built on BenchmarkMain's instruction regions; the others count through their own scripts.
INSTRUCTION_BENCHES = foundation_bench intersilo_bench ipc_bench sqlite_bench motion_dispatch_bench hid_sensor_bench \
  tiles_bench delivery_bench wifi_tiles_bench
bench: build
	@for b in build/$(PRESET)/Benchmarks/*_bench; do $$b || exit 1; done
	@Benchmarks/instructions.sh $(addprefix build/$(PRESET)/Benchmarks/,$(INSTRUCTION_BENCHES))
	@Benchmarks/kalman_filter_instructions.sh build/$(PRESET)/Benchmarks/kalman_filter_bench
	@Benchmarks/wifi1_logic_instructions.sh build/$(PRESET)/Benchmarks/wifi1_logic_bench

clean:
	rm -rf build
