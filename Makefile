# The front door: each target installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps run test test-tsan bench fuzz build-cost clean

deps:
	@./scripts/install-deps.sh

build/debug/build.ninja: | deps
	cmake -S . -B build/debug $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug

run: deps build/debug/build.ninja
	cmake --build build/debug --target dovecask
	./build/debug/src/dovecask_app/dovecask

# Prints how long the build took; ctest's last line says how long the tests took. (The build's cost report:
# make build-cost.)
test: deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDC_SANITIZE=address -DDC_TEST_SEAMS=ON
	@start=$$(date +%s); cmake --build build/test -j $(JOBS) && \
	  echo "make test: the build took $$(( $$(date +%s) - start )) s"
	cd build/test && ctest -j $(JOBS) --output-on-failure --timeout 900

test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDC_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest -j $(JOBS) --output-on-failure --timeout 900 -L tsan

bench: deps
	@./scripts/install-deps.sh bench
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDC_BENCH=ON
	cmake --build build/release -j $(JOBS) --target benches
	./bench/run.sh build/release

# libFuzzer builds of every *_fuzz.cpp target (clang-16); run one with e.g.
#   build/fuzz/src/base/base_fuzz_codec -max_total_time=60 src/base/testdata/fuzz/codec
fuzz: deps
	@./scripts/install-deps.sh fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDC_SANITIZE=address -DDC_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)

# The clean-build cost report: make test's build from an empty compiler cache, in a temporary folder.
build-cost: deps
	./scripts/build-cost.sh

clean:
	rm -rf build
