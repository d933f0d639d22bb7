# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
# Each first installs the Debian packages it needs (only those missing):
# `make run` what building and running the program needs, `make test` the
# test, benchmark and packaging tools as well; `make fuzz` adds clang.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CTEST_TIMEOUT ?= 300

# qt6-base-dev brings libgl-dev (which Qt's CMake files look for) and, in
# libqt6gui6, the xcb and offscreen platform plugins with it; rsvg-convert renders the icon
# sizes at build time; libexpat1-dev reads message files. (make itself must be
# there before any of this runs.)
RUN_PACKAGES := cmake g++ qt6-base-dev librsvg2-bin libexpat1-dev
# `make package`: dpkg-shlibdeps (dpkg-dev) and file, which CPack uses to
# find the programs in the package.
PACKAGE_PACKAGES := dpkg-dev file
# The tests, `make test-asan` and `make bench`. The tests also build the
# package and check it.
# The window-title test runs the program under Xvfb and reads the titles with
# xprop.
TEST_PACKAGES := $(PACKAGE_PACKAGES) libbenchmark-dev desktop-file-utils appstream lintian \
                 xvfb x11-utils
# `make fuzz` alone: clang, its libFuzzer and sanitizer runtimes, and
# llvm-symbolizer for readable reports.
FUZZ_PACKAGES := clang libclang-rt-14-dev llvm

SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

# Installs those of the Debian packages named in $(1) that are missing.
install_missing = missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

# `make test-asan` and `make fuzz` build in folders of their own.
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_linecodec fuzz_linebuffer fuzz_messagefile

.PHONY: run program test build bench deps deps-run deps-fuzz configure configure-program clean \
        package screenshot startup deps-startup test-asan fuzz soak

run: program
	./$(BUILD_DIR)/app/tolvane

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout $(CTEST_TIMEOUT) -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvane_bench tolvane_windowbench
	./$(BUILD_DIR)/bench/tolvane_bench
	./$(BUILD_DIR)/bench/tolvane_windowbench

# A Debian package, $(BUILD_DIR)/tolvane_<version>_<arch>.deb, with its
# dependencies worked out from the libraries the program links.
package: configure-program
	@$(call install_missing,$(PACKAGE_PACKAGES))
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB

# The pictures of the window in docs/, rendered offscreen.
screenshot: configure-program
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvane_screenshot
	./$(BUILD_DIR)/tools/tolvane_screenshot docs

# Start-up against a window of the same size with a few plain controls, each
# started STARTUP_RUNS times in turn under a private X server and D-Bus
# session (as a desktop gives one): the fastest exec-to-mapped of each.
STARTUP_RUNS ?= 15
STARTUP_PACKAGES := xvfb xauth dbus libxcb1-dev pkg-config
startup: deps-startup configure-program
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvane tolvane_startfloor tolvane_startuptime
	xvfb-run -a dbus-run-session ./$(BUILD_DIR)/tools/tolvane_startuptime $(STARTUP_RUNS) \
	  ./$(BUILD_DIR)/app/tolvane ./$(BUILD_DIR)/tools/tolvane_startfloor

deps-startup:
	@$(call install_missing,$(STARTUP_PACKAGES))

# The program alone. A build folder that `make run` sets up leaves the tests
# and benchmarks out; once `make test` or `make bench` has put them in, they
# stay (their tools are installed by then).
program: configure-program
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvane

configure-program: deps-run
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCHMARKS=OFF)

# Everything: the program, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCHMARKS=ON

deps-run:
	@$(call install_missing,$(RUN_PACKAGES))

deps:
	@$(call install_missing,$(RUN_PACKAGES) $(TEST_PACKAGES))

deps-fuzz:
	@$(call install_missing,$(RUN_PACKAGES) $(FUZZ_PACKAGES))

# The whole suite built with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run. Checks that only
# validate the desktop files, the release notes and the Debian package run none of our code and
# are left to `make test`. Leaks inside Qt's own libraries (not instrumented)
# are listed, one by one, in tests/lsan.supp.
ASAN_SKIP := ^(desktop_entry_valid|metainfo_valid|version_announced|package_build|package_contents|package_lintian)$$
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=ON \
	      -DTOLVANE_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QT_QPA_PLATFORM=offscreen \
	  ctest --output-on-failure --timeout $(CTEST_TIMEOUT) -j $(JOBS) -E '$(ASAN_SKIP)'
	@! grep -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' $(ASAN_BUILD_DIR)/Testing/Temporary/LastTest.log \
	  || { echo 'A sanitizer reported a problem (see above)'; exit 1; }

# Seeded fault schedules against the network side with fresh seeds until
# SECONDS have passed (the first failing seed is printed with its schedule),
# then five servers relaying to each other for RELAY_SECONDS, reporting RSS
# over time and the lines of each slot per tick.
SECONDS ?= 3600
RELAY_SECONDS ?= 600
soak: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tst_faultschedule
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen TOLVANE_SOAK_SECONDS=$(SECONDS) \
	  QTEST_FUNCTION_TIMEOUT=$$(( ($(SECONDS) + 600) * 1000 )) ./tests/tst_faultschedule soak
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen TOLVANE_RELAY_SOAK_SECONDS=$(RELAY_SECONDS) \
	  QTEST_FUNCTION_TIMEOUT=$$(( ($(RELAY_SECONDS) + 600) * 1000 )) ./tests/tst_faultschedule relaySoak

# libFuzzer targets, built with clang, each run for FUZZ_SECONDS on a copy of
# its committed seed corpus (new inputs stay in the build folder). A finding
# stops the run and leaves its input as $(FUZZ_BUILD_DIR)/crash-* or similar.
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	      -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t && \
	  echo "== $$t, $(FUZZ_SECONDS) s" && \
	  ( cd $(FUZZ_BUILD_DIR) && \
	    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ./fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	      -dict=$(CURDIR)/fuzz/$$t.dict corpus/$$t $(CURDIR)/fuzz/corpus/$$t ) \
	    || { echo "fuzz: $$t found a problem; its input is in $(FUZZ_BUILD_DIR)/"; exit 1; }; \
	done; \
	echo "fuzz: $(words $(FUZZ_TARGETS)) passed, 0 failed"

clean:
	rm -rf $(BUILD_DIR)
