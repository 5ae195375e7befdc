# make test   install what is missing, build with AddressSanitizer and UndefinedBehaviorSanitizer,
#             run every unit, command-line and fuzz smoke test
# make demo   install what is missing, build optimised, run the main job end to end on the simulated device
# make bench  build optimised and run every benchmark
# make fuzz   a longer run of every fuzz target
JOBS ?= $(shell nproc)
TEST_BUILD := build/asan
RELEASE_BUILD := build/release
FUZZ_BUILD := build/fuzz
CMAKE_FLAGS ?=

.PHONY: all deps test demo bench fuzz fuzz-build fuzz-smoke build release clean

all: release

deps:
	@scripts/install-deps

$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOA_SANITIZE=ON -DZOA_BENCHMARKS=OFF $(CMAKE_FLAGS)

$(RELEASE_BUILD)/build.ninja: | deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOA_TESTS=OFF $(CMAKE_FLAGS)

$(FUZZ_BUILD)/build.ninja: | deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOA_SANITIZE=ON -DZOA_FUZZ=ON -DZOA_TESTS=OFF -DZOA_BENCHMARKS=OFF $(CMAKE_FLAGS)

build: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test: build fuzz-build
	cd $(TEST_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900
	scripts/fuzz $(FUZZ_BUILD) 5

demo: release
	scripts/demo $(RELEASE_BUILD)

bench: release
	scripts/bench $(RELEASE_BUILD)

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_BUILD) 300

clean:
	rm -rf build
