# Entry points for people and CI. Each target installs what it needs first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300

.PHONY: all deps build test demo bench fuzz install clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

demo: build
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	./scripts/bench.sh $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS each (clang and its sanitizers).
fuzz: deps
	./scripts/fuzz.sh $(FUZZ_SECONDS)

# make install PREFIX=/somewhere installs elsewhere than /usr/local.
PREFIX ?= /usr/local

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
