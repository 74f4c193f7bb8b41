# make demo   the monitor on a simulated machine against the simulated host
# make test   every build (native, Windows x64 and x86) and every test
# make fuzz   every fuzz target for FUZZ_RUNS executions (clang, libFuzzer)
# make bench  the benchmarks, on an optimised native build without sanitizers
.PHONY: all deps build native win64 win32 tsan test demo fuzz bench clean

JOBS ?= $(shell nproc)
B := build

all: build

deps:
	@tools/ensure-deps.sh

$(B)/win-x86_64/build.ninja: | deps
	cmake -S . -B $(B)/win-x86_64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
$(B)/win-i686/build.ninja: | deps
	cmake -S . -B $(B)/win-i686 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
$(B)/native/build.ninja: | deps
	cmake -S . -B $(B)/native -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DGT_WIN64_DIR=$(CURDIR)/$(B)/win-x86_64 -DGT_WIN32_DIR=$(CURDIR)/$(B)/win-i686
$(B)/bench/build.ninja: | deps
	cmake -S . -B $(B)/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGT_SANITIZE=
$(B)/tsan/build.ninja: | deps
	cmake -S . -B $(B)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGT_SANITIZE=thread

win64: $(B)/win-x86_64/build.ninja
	cmake --build $(B)/win-x86_64 -j $(JOBS)
win32: $(B)/win-i686/build.ninja
	cmake --build $(B)/win-i686 -j $(JOBS)
native: $(B)/native/build.ninja
	cmake --build $(B)/native -j $(JOBS)
tsan: $(B)/tsan/build.ninja
	cmake --build $(B)/tsan -j $(JOBS) --target tsan_tests

build: win64 win32 native

test: deps build tsan
	ctest --test-dir $(B)/native -j $(JOBS) --output-on-failure
	ctest --test-dir $(B)/tsan -L tsan -j $(JOBS) --output-on-failure --no-tests=ignore

# The fuzz tree: clang with ASan, UBSan and libFuzzer; only the fuzz targets.
FUZZ_RUNS ?= 1000000
$(B)/fuzz/build.ninja:
	@tools/ensure-deps.sh clang libclang-rt-dev
	CC=clang CXX=clang++ cmake -S . -B $(B)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
	  -DGT_FUZZ=ON "-DGT_SANITIZE=address;undefined;fuzzer-no-link"
fuzz: $(B)/fuzz/build.ninja
	cmake --build $(B)/fuzz -j $(JOBS) --target fuzz_targets
	tests/fuzz/run.sh $(B)/fuzz $(FUZZ_RUNS) $(JOBS)

# Only the programs the demo runs, in the native tree.
demo: $(B)/native/build.ninja
	cmake --build $(B)/native -j $(JOBS) --target demo_programs
	tools/demo.sh $(B)/native

# BENCH_SECONDS: how long the monitor benchmark measures (60 by default);
# VMLINK_BENCH_SECONDS: the vmlink benchmark's measuring time in all (20).
bench: $(B)/bench/build.ninja
	cmake --build $(B)/bench -j $(JOBS) --target monitor_cost vmlink_bench
	$(B)/bench/bin/monitor_cost $(BENCH_SECONDS)
	$(B)/bench/bin/vmlink_bench $(VMLINK_BENCH_SECONDS)

clean:
	rm -rf $(B)
