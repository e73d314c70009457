# The two commands: `make demo` and `make test`. Both install what is missing first.
# `make test-armhf` cross-builds for 32-bit ARM and runs the suite under qemu-user.
# `make fuzz` builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
# `make soak` runs the soak benchmark (forced disconnects) for SOAK_SECONDS (600).
# `make bench-fleet` runs FLEET_BRIDGES (200) bridges through a Gateway restart.
# `make bench-day` runs a robot's day for DAY_SECONDS (60) and teleoperation latency.
# `make check-format` checks the C++ files against .clang-format (`make format` rewrites them);
# `make tidy` runs clang-tidy with .clang-tidy over the build's translation units.
# `make package` makes the .deb packages (amd64 from build/, armhf from build-armhf/);
# `make check-install` checks the install, a plugin built outside, colcon and the packages
# (lintian among it).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Most integration tests wait on sockets and reconnect pauses, not on the CPU, so ctest runs
# more tests at once than there are cores.
CTEST_JOBS ?= $(shell j=$$(( $(JOBS) * 4 )); [ $$j -gt 16 ] && j=16; echo $$j)
CTEST_ARMHF_JOBS ?= $(shell j=$$(( $(JOBS) * 2 )); [ $$j -gt 16 ] && j=16; echo $$j)
# Only for tests without a limit of their own; halvane_add_test gives each test one.
CTEST_TIMEOUT ?= 300
CTEST = ctest --output-on-failure --timeout $(CTEST_TIMEOUT)
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14

# Sanitizer builds: checks at an optimisation level that keeps them quick to compile and to
# run; assertions on. Line tables only (-g1): the reports name functions, files and lines,
# and Beast's translation units compile in two thirds of the time that full -g takes.
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DHALVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# Each step already builds in parallel; two steps at once would only fight for the cores.
.NOTPARALLEL:
.PHONY: all deps deps-armhf deps-fuzz deps-browser deps-colcon deps-fastdds deps-package deps-lint check-format format tidy build build-armhf demo test test-native test-asan \
  test-tsan test-armhf package check-install fuzz bench soak bench-fleet bench-day clean

all: build

deps:
	./scripts/install-deps.sh

deps-armhf:
	./scripts/install-deps-armhf.sh

deps-fuzz:
	./scripts/install-deps-fuzz.sh

# The browser test of the web page (label "browser") needs chromium, chromedriver and Selenium.
deps-browser:
	./scripts/install-deps-browser.sh

deps-colcon:
	./scripts/install-deps-colcon.sh

# lintian, which check-install runs on the packages.
deps-package:
	./scripts/install-deps-package.sh

# clang-format and clang-tidy for check-format, format and tidy.
deps-lint:
	./scripts/install-deps-lint.sh

check-format: deps-lint
	./scripts/check-format.sh

format: deps-lint
	./scripts/check-format.sh --fix

tidy: deps-lint deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	JOBS=$(JOBS) ./scripts/tidy.py $(BUILD_DIR)

# The Fast DDS test robot (label "fastdds"): Debian's Fast DDS and fastddsgen.
deps-fastdds:
	./scripts/install-deps-fastdds.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only what the demo runs; DEMO_PORT picks its port, DEMO_DOMAIN_ID its DDS domain,
# DEMO_API_KEY the bridge's key (its Gateway takes only demo-key).
DEMO_PORT ?= 8765
DEMO_DOMAIN_ID ?= 230
demo: deps
	DEMO_PORT=$(DEMO_PORT) DEMO_DOMAIN_ID=$(DEMO_DOMAIN_ID) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" ./scripts/demo.sh $(BUILD_DIR)

# The suite natively, then under AddressSanitizer with UndefinedBehaviorSanitizer, then the
# tests that cross threads under ThreadSanitizer. Any sanitizer report fails its test.
test: test-native test-asan test-tsan

# Fast DDS first, so that the build finds it.
test-native: deps-fastdds build deps-browser
	$(CTEST) --test-dir $(BUILD_DIR) -j $(CTEST_JOBS)

test-asan: deps-fastdds deps-browser
	cmake -S . -B build-asan $(SANITIZE_FLAGS) -DHALVANE_SANITIZE="address;undefined"
	cmake --build build-asan -j $(JOBS)
	$(CTEST) --test-dir build-asan -j $(CTEST_JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(SANITIZE_FLAGS) -DHALVANE_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target halvane_thread_tests
	$(CTEST) --test-dir build-tsan -j $(CTEST_JOBS) -L threads --no-tests=error

# Line tables only, as the sanitizer builds: its packages are stripped, and its tests run
# under emulation, where nobody steps through them.
build-armhf: deps-armhf
	cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-armhf.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DHALVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-armhf -j $(JOBS)

test-armhf: build-armhf
	$(CTEST) --test-dir build-armhf -j $(CTEST_ARMHF_JOBS) -LE browser

# halvane-bridge and halvane-bridge-dev for amd64 (build/packages/) and armhf
# (build-armhf/packages/), from the builds above.
package: build build-armhf
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)/packages
	cpack --config build-armhf/CPackConfig.cmake -B build-armhf/packages

check-install: package deps-colcon deps-package
	JOBS=$(JOBS) ./scripts/check-install.sh $(BUILD_DIR) build-armhf

# The fuzz targets in their own build (build-fuzz/, clang, libFuzzer with ASan and UBSan),
# each run for FUZZ_SECONDS; then the JSON round trip of the seeds and of everything the
# reader's fuzzer found is compared with Python's json. Any crash, leak, time-out, memory
# blow-up or difference fails it.
fuzz: deps-fuzz
	cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh build-fuzz
	./fuzz/json_differential.py build-fuzz/bin/json_roundtrip fuzz/seeds/json_reader build-fuzz/corpus/json_reader

bench: build
	./bench/run.sh $(BUILD_DIR)

# Forced disconnects with the camera on and commands flowing, for SOAK_SECONDS (not part of
# `make bench`).
SOAK_SECONDS ?= 600
soak: build
	$(BUILD_DIR)/bin/halvane-bench soak $(SOAK_SECONDS)

# A fleet of FLEET_BRIDGES bridges reconnecting after a Gateway restart, with and without
# jitter (not part of `make bench`: about three minutes).
FLEET_BRIDGES ?= 200
bench-fleet: build
	$(BUILD_DIR)/bin/halvane-bench fleet $(FLEET_BRIDGES)

# A robot's day beside its C floors and the Python baseline for DAY_SECONDS, then the latency
# of teleoperation over TELEOP_COMMANDS commands, idle and under the day (not part of
# `make bench`: about three minutes).
DAY_SECONDS ?= 60
TELEOP_COMMANDS ?= 1000
bench-day: build
	$(BUILD_DIR)/bin/halvane-bench day $(DAY_SECONDS)
	$(BUILD_DIR)/bin/halvane-bench teleop $(TELEOP_COMMANDS)

clean:
	rm -rf build build-*
