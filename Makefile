# SPDX-License-Identifier: ISC
# Entry points for people and CI. Each target installs what it needs first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build house check format test test-asan test-tsan fuzz demo bench install clean

all: build

deps:
	@./scripts/install-deps.sh

# Warnings stop the build, as in every build that make and CI run.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEWHIRL_WERROR=ON
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The house's rules: every file in the style of .clang-format and with its
# licence line, and the whole tree built with clang-14 without a warning;
# check adds clang-tidy's checks over that build.
house: deps
	./scripts/format.sh --check
	./scripts/check-licence.sh
	JOBS=$(JOBS) ./scripts/clang-build.sh

check: house
	JOBS=$(JOBS) ./scripts/tidy.sh

# Puts every C and C++ file into the style of .clang-format.
format: deps
	./scripts/format.sh

# The house's rules, the suite, the sanitizer runs, then a short turn of
# every fuzz target. A fuzzer keeps one core busy: clang-tidy takes the
# others meanwhile, and either one's fault fails the run.
TEST_FUZZ_SECONDS ?= 20
test: house build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	JOBS=$(JOBS) ./scripts/sanitize.sh address
	JOBS=$(JOBS) ./scripts/sanitize.sh thread
	JOBS=$(JOBS) ./scripts/tidy.sh & tidy=$$!; ./scripts/fuzz.sh $(TEST_FUZZ_SECONDS); fuzz=$$?; \
	  wait $$tidy && [ $$fuzz -eq 0 ]

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
test-asan: deps
	JOBS=$(JOBS) ./scripts/sanitize.sh address

# The tests labelled `threads` under ThreadSanitizer (build-tsan/).
test-tsan: deps
	JOBS=$(JOBS) ./scripts/sanitize.sh thread

# Every fuzz target for FUZZ_SECONDS each (build-clang/).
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
