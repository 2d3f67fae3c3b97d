# make test: install what is missing, build, run every test (LOAD=1: with every core busy).
# make run:  build and start vantaged in the foreground on the simulated watch out for a walk, state under
#            ./.state (PROFILE, SCENARIO, SPEED, LOG below; README "By hand")
# make fuzz: build the libFuzzer programs (clang, installed when missing) and run each for FUZZ_SECONDS
JOBS ?= $(shell nproc)
PRESET ?= default
FUZZ_SECONDS ?= 20
# make run's device: "world" (the simulated watch playing SCENARIO at SPEED times real speed), "builtin"
# (the built-in simulated device with the simulated location provider), or a device profile's path.
PROFILE ?= world
SCENARIO ?= Resources/Simulation/Walk.json
# Real speed: the daemon's clock keeps real time, so at SPEED=N every figure it makes over time (the
# distance between fixes a second, steps a second, cadence, calories and METs) is N times the walk's.
SPEED ?= 1
# What make run's terminal shows of the daemon's log (the whole log is in .state/var/db/diagnostics/
# vantaged.jsonl, read with Tools/vantaged-log/vantaged-log; docs/Logging.md): errors, faults and each
# service's start by default, LOG=default every line of the log, LOG=all every line with debug and info too.
LOG ?=
# make run's carrier on a profile with a cellular radio: "s911" (Supplemented 911 posts to the fake
# location server) or "aml" (an AML SMS into the SMS journal); empty: the profile's own carrier bundle.
CARRIER ?=
# make run's Bluetooth script (a name below Resources, e.g. Bluetooth/carkit.txt, or an absolute path) on a
# profile with a Bluetooth radio; empty: the profile's own (the world's: nothing connects).
BLUETOOTH ?=

.PHONY: all deps configure build test run run-build asan-test bench fuzz clean

all: build

deps:
	@Tools/install-deps

# Configured only when the build folder has no build.ninja yet or the presets changed: ninja runs cmake
# again itself when a CMakeLists.txt or an included script changes, and a configure run costs make run
# most of its start when nothing changed.
configure: deps build/$(PRESET)/build.ninja

build/$(PRESET)/build.ninja: CMakePresets.json | deps
	@cmake --preset $(PRESET) >/dev/null
	@touch $@

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# LOAD=1: every core busy meanwhile (Tools/run-loaded: one thread spinning per core at normal priority,
# stopped when the tests end), as on the busy machines CI runs on (docs/Testing.md). When a test fails, the
# lines of its own output that say why follow CTest's summary (Tools/failed-test-lines): what CI keeps of
# a run is its last lines.
test: build
	@$(if $(filter 1,$(LOAD)),cmake --build --preset $(PRESET) --target busy-cores >/dev/null && \
	  Tools/run-loaded --build build/$(PRESET) --) ctest --preset $(PRESET) -j $(JOBS) || \
	  { status=$$?; Tools/failed-test-lines build/$(PRESET); exit $$status; }

asan-test:
	@$(MAKE) --no-print-directory test PRESET=asan

# What make run builds: the daemon and the fake GNSS daemon it starts, the prompt agent the client tool
# starts, vantagectl and the routine daemon's stand-in fake-habitrad (README "By hand"); `make build`
# builds the rest, tests and fuzz seeds included.
RUN_TARGETS = vantaged fake-satd vantaged-prompt vantagectl fake-habitrad
run-build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(RUN_TARGETS)

run: run-build
	@# One daemon a root: the running one holds .state/run/vantaged.lock (docs/DaemonCore.md), and a second
	@# make run stops here, before it rewrites the world or starts a second fake GNSS daemon.
	@if [ -e .state/run/vantaged.lock ] && ! flock -n .state/run/vantaged.lock true; then \
	  echo "make run: vantaged is already running on .state (pid $$(cat .state/run/vantaged.lock 2>/dev/null));" \
	    "stop it first, or use its terminal" >&2; exit 1; fi
	@# A CARRIER or BLUETOOTH script the daemon could not use is one line and status 2, before anything changes.
	@Tools/make-run/check-arguments --carrier "$(CARRIER)" --bluetooth "$(BLUETOOTH)"
	@mkdir -p .state/System/Library/RuraveVaemons
	@# The launch property list's background activities start the services that nothing else uses yet.
	@cp -u Resources/Launch/com.veltrix.vantaged.plist .state/System/Library/RuraveVaemons/
	@# The daemon's own location bundles (the identities its services are authorized under).
	@mkdir -p .state/System/Library/LocationBundles
	@cp -ru Resources/LocationBundles/. .state/System/Library/LocationBundles/
	@# A fresh world starts with location services on, so that an app gets fixes without set-up.
	@mkdir -p .state/var/mobile/Library/Preferences
	@# The daemon ignores a settings file that others could write (a umask of 002 would leave it so).
	@[ -e .state/var/mobile/Library/Preferences/com.veltrix.vantaged.plist ] || install -m 0600 \
	  Resources/Simulation/RunPreferences.plist .state/var/mobile/Library/Preferences/com.veltrix.vantaged.plist
	@# What a set-up system has beside the daemon: the framework's factory database, the GNSS daemon's home
	@# and the user's languages (Resources/README.md).
	@cp -ru Resources/System/. .state/System/
	@mkdir -p -m 0700 .state/var/db/satd
	@[ -e .state/var/mobile/Library/Preferences/.GlobalPreferences.plist ] || install -m 0600 \
	  Resources/Simulation/GlobalPreferences.plist .state/var/mobile/Library/Preferences/.GlobalPreferences.plist
	@# The device: the world's profile and feeds made from the scenario (a scenario or SPEED refused is
	@# an error line, and make run stops there), the built-in device, or a profile of one's own (one that
	@# is not a device profile is an error line too: the daemon would run on the built-in device instead).
	@mkdir -p .state/run .state/etc/vantaged; rm -f .state/run/satd-arguments
	@case "$(PROFILE)" in \
	world) Tools/world-scenario/make-world --scenario "$(SCENARIO)" --speed "$(SPEED)" $(CURDIR)/.state \
	       >.state/run/satd-arguments ;; \
	builtin) rm -rf .state/etc/vantaged/device.plist .state/etc/vantaged/world ;; \
	*) Tools/device-profile/check-profile "$(PROFILE)" || exit 2; \
	   rm -rf .state/etc/vantaged/world; cp "$(PROFILE)" .state/etc/vantaged/device.plist ;; \
	esac
	@# vantagectl as built here and run by this user (that path and user only) holds what
	@# docs/Simulation.md uses it for (Resources/Simulation/RunEntitlements.plist).
	@Tools/vantagectl/write-policy --root .state --entitlements Resources/Simulation/RunEntitlements.plist \
	  --vantagectl build/$(PRESET)/Tools/vantagectl/vantagectl
	@# The carrier bundle start-world writes for the emergency delivery, named in the profile's copy.
	@if [ -n "$(CARRIER)" ] && [ -f .state/etc/vantaged/device.plist ]; then python3 -c 'import plistlib,sys; \
	  p=sys.argv[1]; d=plistlib.load(open(p,"rb")); d.setdefault("Telephony",{})["CarrierBundle"]=sys.argv[2]; \
	  plistlib.dump(d,open(p,"wb"))' .state/etc/vantaged/device.plist \
	  $(CURDIR)/.state/etc/fake-location-server/carrier-$(CARRIER).plist; fi
	@# The Bluetooth script, named in the profile's copy (make-world writes the profile anew at each run).
	@if [ -n "$(BLUETOOTH)" ] && [ -f .state/etc/vantaged/device.plist ]; then python3 -c 'import plistlib,sys; \
	  p=sys.argv[1]; d=plistlib.load(open(p,"rb")); d.setdefault("Bluetooth",{})["Script"]=sys.argv[2]; \
	  plistlib.dump(d,open(p,"wb"))' .state/etc/vantaged/device.plist "$(BLUETOOTH)"; fi
	@# The simulated world's location server (the fake one on loopback, trusted only by this daemon, that
	@# knows the walk's access points), the fake GNSS daemon and then the daemon, in the foreground. The
	@# launcher ends every process it started however the run ends: the daemon stopping, Ctrl-C, SIGTERM
	@# or a start that failed (Tools/make-run/launch).
	@exec Tools/make-run/launch --root "$(CURDIR)/.state" --build "build/$(PRESET)" --log "$(LOG)"

# Opt-in: not part of test or CI. FUZZ_TARGETS="name ..." runs only those programs.
fuzz:
	@Tools/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@Tools/run-fuzz build/fuzz $(FUZZ_SECONDS)

# make bench: every benchmark program, each ratio measured quiet, with every core busy and pinned to two
# cores (medians of interleaved repetitions, wall and CPU time, side by side), then instructions per
# operation and the ratios by instructions, counted by callgrind (Benchmarks/README.md). LOAD=1 measures
# only with every core busy, CPUS=0,1 only pinned to those cores (through taskset), both together busy
# on the pinned cores. A fix's delivery is timed beside gpsd's only where the machine already has gpsd.
# The programs built on BenchmarkMain's instruction regions; the others count through their own scripts.
INSTRUCTION_BENCHES = foundation_bench intersilo_bench ipc_bench sqlite_bench motion_dispatch_bench hid_sensor_bench \
  tiles_bench delivery_bench wifi_tiles_bench
BENCH_CONDITIONS = $(if $(filter 1,$(LOAD)),$(if $(CPUS),--conditions=busy+cpus,--conditions=busy),$(if $(CPUS),--conditions=cpus))
bench: build
	@Tools/install-deps --bench
	@for b in build/$(PRESET)/Benchmarks/*_bench; do $$b $(BENCH_CONDITIONS) $(if $(CPUS),--cpus=$(CPUS)) || exit 1; done
	@Benchmarks/instructions.sh $(addprefix build/$(PRESET)/Benchmarks/,$(INSTRUCTION_BENCHES))
	@Benchmarks/kalman_filter_instructions.sh build/$(PRESET)/Benchmarks/kalman_filter_bench
	@Benchmarks/wifi1_logic_instructions.sh build/$(PRESET)/Benchmarks/wifi1_logic_bench

clean:
	rm -rf build
