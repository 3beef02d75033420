# Two commands set everything up: `make run` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build
ASAN    ?= build-asan
WERROR  := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -DMOSSGATE_WERROR=$(WERROR)

.PHONY: all build run test test-asan format-check clean bench

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Starts the server in ./run/, where it finds or creates its three files.
run: build
	mkdir -p run
	cd run && ../$(BUILD)/mossgate $(ARGS)

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DMOSSGATE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

test-asan: $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS) --target unit_tests scenario_tests
	cd $(ASAN) && ctest -L 'unit|scenario' -j $(JOBS) --output-on-failure

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# Format check, the sanitizer build of the unit and scenario tests, then every test.
test: format-check test-asan build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

bench: build
	bench/run_all.sh

clean:
	rm -rf $(BUILD) $(ASAN)
