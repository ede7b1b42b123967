# Entry points for people and CI. Each target installs what it needs first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan test-tsan fuzz demo bench install clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The suite, then the sanitizer runs, then a short turn of every fuzz target.
TEST_FUZZ_SECONDS ?= 20
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	JOBS=$(JOBS) ./scripts/sanitize.sh address
	JOBS=$(JOBS) ./scripts/sanitize.sh thread
	./scripts/fuzz.sh $(TEST_FUZZ_SECONDS)

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
test-asan: deps
	JOBS=$(JOBS) ./scripts/sanitize.sh address

# The tests labelled `threads` under ThreadSanitizer (build-tsan/).
test-tsan: deps
	JOBS=$(JOBS) ./scripts/sanitize.sh thread

# Every fuzz target for FUZZ_SECONDS each (build-fuzz/).
FUZZ_SECONDS ?= 1800
fuzz: deps
	./scripts/fuzz.sh $(FUZZ_SECONDS)

demo: build
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	./scripts/bench.sh $(BUILD_DIR)

# make install PREFIX=/somewhere installs elsewhere than /usr/local.
PREFIX ?= /usr/local

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
