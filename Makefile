# Thin wrapper over CMake and Ninja; see README.md and docs/.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build run test bench clean mutants

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Only the program: no tests or benchmarks are built for a run.
run: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target kavro
	./$(BUILD)/kavro

# ctest shows no output of a skipped test: the reason is repeated here.
test: build
	ctest --test-dir $(BUILD) --output-on-failure
	@grep -h -e '^Windows tests skipped: ' -e '^arm64 tests skipped: ' \
	  -e '^arm64 system tests skipped: ' -e '^riscv64 tests skipped: ' \
	  -e '^riscv64 system tests skipped: ' -e '^armhf tests skipped: ' \
	  -e '^armhf system tests skipped: ' \
	  -e '^stderr lock fault tests skipped: ' \
	  -e '^arm64 unit tests skipped: ' -e '^riscv64 unit tests skipped: ' \
	  -e '^armhf unit tests skipped: ' \
	  $(BUILD)/Testing/Temporary/LastTest.log 2>/dev/null || true

# Mutation testing of the change since BASE (by default where this branch
# left main): tools/mutants.py, in a copy of the tree built in
# $(BUILD)/mutants. Every mutant of the change, or when MAX is given at most
# MAX (a sample by SEED beyond), JOBS (1 or 2) build and test jobs, the tests
# that EXCLUDE (a ctest regex) does not name, each mutant's tests within
# TIMEOUT seconds, the files that FIRST (a regex) finds first, the first SKIP
# of that order left out (a stopped run resumed). Not a CI step: it takes
# minutes.
BASE ?=
MAX ?=
SEED ?= 1
JOBS ?= 2
EXCLUDE ?= _system$$
TIMEOUT ?=
FIRST ?=
SKIP ?=
mutants:
	python3 tools/mutants.py --folder $(BUILD)/mutants $(if $(BASE),--base $(BASE)) \
	  $(if $(MAX),--max $(MAX)) --seed $(SEED) --jobs $(JOBS) --exclude '$(EXCLUDE)' \
	  $(if $(TIMEOUT),--timeout $(TIMEOUT)) $(if $(FIRST),--first '$(FIRST)') \
	  $(if $(SKIP),--skip $(SKIP)) \
	  $(if $(CMAKE_FLAGS),--cmake-flags '$(CMAKE_FLAGS)')

# Release build, side-by-side measurements; writes bench/RESULTS.md.
bench: build
	cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)

# The Windows x86-64 program, cross-built with Debian's MinGW-w64 through
# cmake/mingw-w64.cmake: $(WINDOWS_BUILD)/kavro.exe, and the fault probe that
# the Windows tests run (tests/nt). No GoogleTest, no benchmarks.
WINDOWS_BUILD ?= build-windows
.PHONY: windows
$(WINDOWS_BUILD)/build.ninja:
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

windows: $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD)

# The Linux arm64 program, cross-built with Debian's g++-aarch64-linux-gnu
# through cmake/aarch64-linux-gnu.cmake: $(ARM64_BUILD)/kavro, and the fault
# probe that the arm64 tests run under qemu-aarch64 (tests/arm64). No
# GoogleTest, no benchmarks.
ARM64_BUILD ?= build-arm64
.PHONY: arm64
$(ARM64_BUILD)/build.ninja:
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

arm64: $(ARM64_BUILD)/build.ninja
	cmake --build $(ARM64_BUILD)

# The Linux riscv64 program, cross-built with Debian's g++-riscv64-linux-gnu
# through cmake/riscv64-linux-gnu.cmake: $(RISCV64_BUILD)/kavro, and the fault
# probe that the riscv64 tests run under qemu-riscv64 (tests/riscv64). No
# GoogleTest, no benchmarks.
RISCV64_BUILD ?= build-riscv64
.PHONY: riscv64
$(RISCV64_BUILD)/build.ninja:
	cmake -S . -B $(RISCV64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake

riscv64: $(RISCV64_BUILD)/build.ninja
	cmake --build $(RISCV64_BUILD)

# The Linux armhf program (32-bit ARM, EABI, hard-float, Thumb-2),
# cross-built with Debian's g++-arm-linux-gnueabihf through
# cmake/arm-linux-gnueabihf.cmake: $(ARMHF_BUILD)/kavro, and the fault probe.
# No GoogleTest, no benchmarks.
ARMHF_BUILD ?= build-armhf
.PHONY: armhf
$(ARMHF_BUILD)/build.ninja:
	cmake -S . -B $(ARMHF_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

armhf: $(ARMHF_BUILD)/build.ninja
	cmake --build $(ARMHF_BUILD)

# The Windows zip: $(WINDOWS_BUILD)/kavro-<version>-windows-x86_64.zip with
# kavro.exe, README.md, LICENSE and SHA256SUMS; reproducible like the Debian
# package (file times from SOURCE_DATE_EPOCH).
.PHONY: windows-package
windows-package: $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) --target kavro
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  scripts/windows-package.sh $(WINDOWS_BUILD)

# Debian package: $(BUILD)/kavro_<version>_amd64.deb. File times come from
# SOURCE_DATE_EPOCH (by default the last commit's time), so two runs give
# the same bytes.
.PHONY: package
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
package: $(BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(BUILD) --target package

# The Debian package of the arm64 build: $(ARM64_BUILD)/kavro_<version>_arm64.deb,
# reproducible like the amd64 one.
.PHONY: package-arm64
package-arm64: $(ARM64_BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(ARM64_BUILD) --target package

# The Debian package of the riscv64 build:
# $(RISCV64_BUILD)/kavro_<version>_riscv64.deb, reproducible like the others.
.PHONY: package-riscv64
package-riscv64: $(RISCV64_BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(RISCV64_BUILD) --target package

# The Debian package of the armhf build:
# $(ARMHF_BUILD)/kavro_<version>_armhf.deb, reproducible like the others.
.PHONY: package-armhf
package-armhf: $(ARMHF_BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(ARMHF_BUILD) --target package

# RPM package: $(BUILD)/kavro-<version>-1.x86_64.rpm from packaging/rpm/kavro.rpmspec
# (scripts/rpm-package.sh, which needs rpmbuild from Debian's rpm), the same
# stripped binary as the Debian package's; reproducible like it.
.PHONY: rpm rpm-arm64 rpm-riscv64
rpm: $(BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(BUILD) --target rpm

# The RPM package of the arm64 build: $(ARM64_BUILD)/kavro-<version>-1.aarch64.rpm.
rpm-arm64: $(ARM64_BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(ARM64_BUILD) --target rpm

# The RPM package of the riscv64 build: $(RISCV64_BUILD)/kavro-<version>-1.riscv64.rpm.
rpm-riscv64: $(RISCV64_BUILD)/build.ninja
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) \
	  cmake --build $(RISCV64_BUILD) --target rpm

# The checks CI runs after `make test`, each in its own build folder. `make -k
# ci` runs them all even when one fails.
CI_STEPS := ci-clang ci-sweep ci-tidy ci-asan ci-fuzz ci-format ci-includes ci-links ci-reproducible \
  ci-package ci-package-arm64 ci-package-riscv64 ci-package-armhf ci-rpm ci-windows-package \
  ci-windows-lock
.PHONY: ci $(CI_STEPS)
ci: $(CI_STEPS)

# Build and test with clang++ (the banner then says CLANG). The Windows,
# arm64 and riscv64 tests do not depend on the host compiler: `make test`
# runs them, this build and the sanitizer build leave them out.
CLANG_FLAGS := -DCMAKE_CXX_COMPILER=clang++ -DKAVRO_WINDOWS_TESTS=OFF -DKAVRO_ARM64_TESTS=OFF \
  -DKAVRO_RISCV64_TESTS=OFF -DKAVRO_ARMHF_TESTS=OFF
ci-clang:
	$(MAKE) test BUILD=build-clang CMAKE_FLAGS="$(CLANG_FLAGS)"

# A fault at every instruction of a normal run and of the error path, and a
# null call at every function entry they reach, each report's frames
# against gdb's backtrace there, for the x86-64 programs of $(BUILD) (gcc)
# and build-clang and the arm64, riscv64 and armhf ones of $(BUILD)/arm64,
# $(BUILD)/riscv64 and $(BUILD)/armhf (the cross builds that `make test`
# makes; under qemu-aarch64, qemu-riscv64 and qemu-arm with gdb-multiarch);
# fails unless they agree everywhere. `make test` runs the fast part
# (tests/e2e/test_instruction_sweep.py). Then the smashed-stack test on the
# x86-64 gcc program: the stack overwritten at points of a run, then a
# fault (tests/e2e/test_smashed_stack.py).
ci-sweep: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target kavro
	$(MAKE) build-clang/build.ninja BUILD=build-clang CMAKE_FLAGS="$(CLANG_FLAGS)"
	cmake --build build-clang --target kavro
	$(MAKE) $(BUILD)/arm64/build.ninja ARM64_BUILD=$(BUILD)/arm64
	cmake --build $(BUILD)/arm64 --target kavro
	$(MAKE) $(BUILD)/riscv64/build.ninja RISCV64_BUILD=$(BUILD)/riscv64
	cmake --build $(BUILD)/riscv64 --target kavro
	$(MAKE) $(BUILD)/armhf/build.ninja ARMHF_BUILD=$(BUILD)/armhf
	cmake --build $(BUILD)/armhf --target kavro
	python3 tests/e2e/test_instruction_sweep.py --part full --require-agreement \
	  --binary $(BUILD)/kavro --label "x86-64 gcc" --binary build-clang/kavro \
	  --label "x86-64 clang" --binary $(BUILD)/arm64/kavro --label "arm64 gcc" \
	  --binary $(BUILD)/riscv64/kavro --label "riscv64 gcc" \
	  --binary $(BUILD)/armhf/kavro --label "armhf gcc"
	python3 tests/e2e/test_smashed_stack.py --part full --binary $(BUILD)/kavro

# clang-tidy from build-clang's compile_commands.json.
ci-tidy:
	scripts/check-tidy.sh build-clang

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
ci-asan:
	$(MAKE) test BUILD=build-asan \
	  CMAKE_FLAGS="-DKAVRO_SANITIZE=ON -DKAVRO_BENCH=OFF -DKAVRO_WINDOWS_TESTS=OFF \
	    -DKAVRO_ARM64_TESTS=OFF -DKAVRO_RISCV64_TESTS=OFF -DKAVRO_ARMHF_TESTS=OFF"

# The parsers that failure reports run (the line table's reader) under
# libFuzzer with ASan and UBSan, built with clang++ in $(FUZZ_BUILD): each for
# FUZZ_RUNS inputs from its seeds in tests/fuzz/corpus, on a stack of the
# fault report's size. Longer:
# `$(FUZZ_BUILD)/tests/fuzz/fuzz_<name> -max_total_time=600 <scratch folder>
# tests/fuzz/corpus/<name>`.
FUZZ_BUILD ?= build-fuzz
FUZZ_RUNS ?= 100000
ci-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKAVRO_FUZZ=ON \
	  -DKAVRO_FUZZ_RUNS=$(FUZZ_RUNS) -DKAVRO_BENCH=OFF -DKAVRO_WINDOWS_TESTS=OFF -DKAVRO_ARM64_TESTS=OFF \
	  -DKAVRO_RISCV64_TESTS=OFF -DKAVRO_ARMHF_TESTS=OFF
	cmake --build $(FUZZ_BUILD) --target fuzz
	ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure

ci-format:
	scripts/check-format.sh

# Includes in src/ run down the layers only (the table in the script).
ci-includes:
	scripts/check-includes.py

# Every relative link of README.md and docs/*.md names a file that exists.
ci-links:
	scripts/check-links.py

# Two builds in two folders give the same kavro binary.
ci-reproducible:
	scripts/check-reproducible.sh

# The package twice (the same bytes), its contents and its binary.
ci-package:
	scripts/check-package.sh build-pkg

# The same checks of the arm64 package, its binary run under qemu-aarch64.
ci-package-arm64:
	scripts/check-package.sh build-pkg-arm64 arm64

# The same checks of the riscv64 package, its binary run under qemu-riscv64.
ci-package-riscv64:
	scripts/check-package.sh build-pkg-riscv64 riscv64

# The same checks of the armhf package, its binary run under qemu-arm.
ci-package-armhf:
	scripts/check-package.sh build-pkg-armhf armhf

# The RPM packages of the three processors (x86_64, aarch64, riscv64): each
# twice (the same bytes), its files and header, its binary, rpmlint, and
# installed into a scratch root, run there (under qemu-user for the cross
# ones) and removed.
ci-rpm:
	scripts/check-rpm.sh

# A fault at each instruction of taking and releasing kavro.exe's
# standard-error lock, under Wine's gdb proxy (winedbg --gdb): some three
# minutes, as each run starts Wine's debugger, so here rather than in `make
# test`. Skipped (status 77), with the reason, without gdb or winedbg.
ci-windows-lock: windows
	python3 tests/e2e/test_stderr_lock.py --binary $(WINDOWS_BUILD)/kavro.exe \
	  --wineprefix $(BUILD)/wineprefix || [ $$? -eq 77 ]

# The Windows zip from two cross builds: the same bytes, its files, and
# kavro.exe's version information and manifest.
ci-windows-package:
	scripts/check-windows-package.sh build-windows-pkg
