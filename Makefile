# The two everyday commands:
#   make run    set up, build, and run `quzel mcp` (with the stand-in desktop
#               application when no desktop application is listening)
#   make test   set up, build, and run the whole test suite
BUILD ?= build
POSIX_BUILD ?= build-posix
LIBCXX_BUILD ?= build-libcxx
PREFIX ?= /usr/local
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench-rel
FUZZ_BUILD ?= build-fuzz
WIN_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)

.PHONY: format format-check all setup build run test test-posix test-libcxx test-asan test-tsan standin demo bench bench-smoke memory fuzz install package arm64 test-arm64 package-arm64 dist windows test-windows package-windows bench-windows check-agents clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The stand-in's packages from its lockfile, only when they are missing or
# older than the lockfile.
standin:
	@scripts/standin-deps.sh

run: build
	@scripts/run.sh $(BUILD)/cli/cmd/quzel

test: build standin
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite built with the portable POSIX sources that macOS builds
# take (QUZEL_PLATFORM=posix), run on this machine. With QUZEL_JSON_SIMD=OFF
# the JSON scanner takes the portable paths that ARM builds (Apple silicon,
# aarch64 Linux) take.
test-posix: setup standin
	cmake -S . -B $(POSIX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZEL_PLATFORM=posix \
	  -DQUZEL_JSON_SIMD=OFF
	cmake --build $(POSIX_BUILD) -j $(JOBS)
	ctest --test-dir $(POSIX_BUILD) --output-on-failure -j $(JOBS)

# The whole suite built with clang and LLVM's libc++ (the toolchain macOS
# builds with) on the portable POSIX sources, warnings as errors like every
# build. GoogleTest is compiled from Debian's sources for libc++.
test-libcxx: standin
	@scripts/setup.sh clang-16 libc++-16-dev libc++abi-16-dev googletest
	cmake -S . -B $(LIBCXX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZEL_PLATFORM=posix \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
	  -DQUZEL_GTEST_FROM_SOURCE=ON
	cmake --build $(LIBCXX_BUILD) -j $(JOBS)
	ctest --test-dir $(LIBCXX_BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup standin
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUZEL_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -LE interop

# The concurrency tests under ThreadSanitizer. A report ends the process at
# once, so that a race inside a relay that a test runs as a child fails that
# test too (the relay ends with _exit, which skips the sanitizer's exit code).
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUZEL_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L concurrency

# quzel, the pinned peer bridge and direct HTTP side by side in front of the
# stand-in (bench/), quzel beside the floor relay (bench/floor_relay.c, built
# here with the C compiler, outside the product's build), large messages,
# quzel's memory per call with 10,000 calls held in flight at once, then the
# micro-benchmarks; prints tables of medians and one of the figures against
# their targets.
# BENCH_ARGS passes options to bench/bench.mjs (for example --quick).
FLOOR_RELAY_BUILD = $(CC) -O2 -Wall -Wextra -Werror -o $(BENCH_BUILD)/floor_relay bench/floor_relay.c

bench: standin
	@scripts/setup.sh libbenchmark-dev
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZEL_TESTS=OFF -DQUZEL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quzel json_bench relay_bench
	$(FLOOR_RELAY_BUILD)
	cd bench && npm ci --no-audit --no-fund
	node bench/bench.mjs --quzel $(BENCH_BUILD)/cli/cmd/quzel --floor $(BENCH_BUILD)/floor_relay \
	  --json-bench $(BENCH_BUILD)/cli/internal/json/json_bench \
	  --relay-bench $(BENCH_BUILD)/cli/internal/relay/relay_bench $(BENCH_ARGS)

# A short run of everything bench builds, so that it keeps working: the
# micro-benchmarks with tiny counts and the harness in its quick mode without
# the peer but with the floor relay and one large call of each size. It fails
# when a phase fails; nothing is judged by its timings.
bench-smoke: standin
	@scripts/setup.sh libbenchmark-dev
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZEL_TESTS=OFF -DQUZEL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quzel json_bench relay_bench
	$(FLOOR_RELAY_BUILD)
	$(BENCH_BUILD)/cli/internal/json/json_bench --benchmark_min_time=0.001
	$(BENCH_BUILD)/cli/internal/relay/relay_bench --benchmark_min_time=0.001
	node bench/bench.mjs --quzel $(BENCH_BUILD)/cli/cmd/quzel --floor $(BENCH_BUILD)/floor_relay \
	  --quick --floor-calls 50 --large-calls 1 --only quzel,direct,floor

# Memory over bursts of forwarded calls (bench/memory.mjs): resident size
# after initialize, at each burst's peak and once the burst's threads have
# retired, and under heaptrack what is still allocated at exit after 2,000
# and after 10,000 calls; fails when calls leave memory behind.
memory: standin
	@scripts/setup.sh heaptrack
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZEL_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quzel
	node bench/memory.mjs --quzel $(BENCH_BUILD)/cli/cmd/quzel $(MEMORY_ARGS)

# The libFuzzer targets (fuzz/), built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer; fuzz-smoke runs each for FUZZ_SECONDS.
.PHONY: fuzz-smoke
fuzz:
	@scripts/setup.sh clang libclang-rt-14-dev
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-smoke: fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# bin/quzel, the manual page and the README under PREFIX (DESTDIR is honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# A Debian package quzel_VERSION_ARCH.deb and a .tar.gz of the program, its
# manual page and the README, in $(BUILD)/packages/.
package: build
	@scripts/setup.sh dpkg-dev file gzip
	rm -rf $(BUILD)/packages
	cd $(BUILD) && cpack -B packages

# A build for 64-bit ARM Linux (aarch64) cross-compiled with Debian's
# g++-aarch64-linux-gnu against the arm64 libcurl that multiarch installs
# beside the host's (scripts/setup-arm64.sh): the program, its manual page
# and the JSON and text unit tests, which test-arm64 runs under qemu-aarch64.
# Nothing else is built, and installing or packaging builds nothing more.
arm64:
	@scripts/setup-arm64.sh
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target quzel compressed_manual json_test text_test

# The arm64 build's JSON and text unit tests under qemu's user-mode
# emulator. Only these run: they start no thread, and qemu-user here hangs
# in any dynamically linked arm64 program at its first new thread, so the
# relay and its tests cannot run under it.
test-arm64: arm64
	ctest --test-dir $(ARM64_BUILD) --output-on-failure -R '^(json|text)_test$$'

# quzel_VERSION_arm64.deb and quzel-VERSION-linux-aarch64.tar.gz in
# $(ARM64_BUILD)/packages/, checked: the package's architecture and that
# the program in both is an aarch64 executable.
package-arm64: arm64
	rm -rf $(ARM64_BUILD)/packages
	cd $(ARM64_BUILD) && cpack -B packages
	scripts/package-check-arm64.sh $(ARM64_BUILD)/packages

# quzel-VERSION.tar.gz in $(BUILD)/, the sources of the checked-out commit
# (git archive: tracked files only), from which a release is built (the
# Homebrew formula, packaging/homebrew/quzel.rb, builds one); prints its
# SHA-256.
dist:
	@mkdir -p $(BUILD)
	@v=$$(sed -n 's/^set(QUZEL_CLI_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt); \
	  git archive --format=tar.gz --prefix=quzel-$$v/ -o $(BUILD)/quzel-$$v.tar.gz HEAD && \
	  (sha256sum $(BUILD)/quzel-$$v.tar.gz 2>/dev/null || shasum -a 256 $(BUILD)/quzel-$$v.tar.gz)

# A Windows build cross-compiled with mingw-w64 (statically linked .exe
# files: build-windows/cli/cmd/quzel.exe needs only Windows' own DLLs).
windows:
	@scripts/setup-windows.sh
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows build's unit tests under Wine, then the Linux build's
# end-to-end and interop suites against quzel.exe under Wine, in one Wine
# session (scripts/test-windows.sh).
test-windows: windows build standin
	scripts/test-windows.sh $(WIN_BUILD) --linux $(BUILD) -j $(JOBS)

# The Windows build under Wine beside the Linux build (bench/windows.mjs):
# cold start, memory after initialize, per-call latency against the stand-in.
bench-windows: windows build standin
	scripts/with-wine.sh $(WIN_BUILD) node bench/windows.mjs --quzel $(BUILD)/cli/cmd/quzel \
	  --quzel-exe $(WIN_BUILD)/cli/cmd/quzel.exe $(BENCH_ARGS)

# quzel-VERSION-windows-x86_64.zip (quzel.exe and the README) in
# $(WIN_BUILD)/packages/, checked: what it holds, the DLLs the program
# needs, and its version under Wine.
package-windows: windows
	rm -rf $(WIN_BUILD)/packages
	cd $(WIN_BUILD) && cpack -G ZIP -B packages
	scripts/package-check-windows.sh $(WIN_BUILD)/packages/quzel-*-windows-x86_64.zip

# The agent harnesses of doc/agents.md (pinned in interop/agents/), each in a
# private HOME, configured for quzel as the page says and asked to list its
# MCP servers, with the stand-in desktop application running; no model key
# is needed. Outside `make test`: it downloads about 1.4 GB of packages.
# `npm install --no-save` keeps to the lockfile without writing it: `npm ci`
# refuses this lockfile, which lacks the other platforms' optional binaries of
# opencode and Qwen Code that the registry reachable here does not serve.
# Install scripts must run: Claude Code's and opencode's put their program in
# place.
check-agents: build standin
	cd interop/agents && npm install --no-save --no-audit --no-fund --loglevel=error
	node interop/agents.mjs --quzel $(BUILD)/cli/cmd/quzel $(AGENTS_ARGS)

demo: build standin
	@scripts/demo.sh $(BUILD)/cli/cmd/quzel

clean:
	rm -rf $(BUILD) $(POSIX_BUILD) $(LIBCXX_BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(WIN_BUILD) $(ARM64_BUILD)

# Formats every C and C++ source as .clang-format says; format-check fails
# when that would change anything (CI runs it first).
format:
	@scripts/setup.sh clang-format
	git ls-files -z -- '*.cc' '*.h' '*.c' | xargs -0 clang-format -i --style=file

format-check:
	@scripts/format-check.sh
