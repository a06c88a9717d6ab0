# The two commands: `make run` starts the program with its local peers, `make test` runs every test.
# Both run the install step first; it is quick when everything is already there.
JOBS ?= $(shell nproc)
PRESET ?= default

.PHONY: run test build deps bench fuzz clean say

deps:
	@bash scripts/install-deps

build: deps
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# make run builds the program and its page only (make test builds the tests and benchmarks).
run: deps
	@if [ -f web/package.json ]; then echo "== the page (web/)"; cd web && npm run --silent build; fi
	@cmake --preset $(PRESET) >/dev/null
	@echo "== the program (build/$(PRESET)/ulo)"
	@MAKEFLAGS=--no-print-directory cmake --build --preset $(PRESET) -j $(JOBS) --target ulo
	@bash scripts/run

# Speaks into the virtual microphone of a running `make run` (without a display): TEXT or FILE.
say:
	@if [ -n "$(FILE)" ]; then bash scripts/say --file "$(FILE)"; else bash scripts/say "$(TEXT)"; fi

test: build
	bash scripts/run-tests $(PRESET)

# The fuzz targets, built with clang, each run for FUZZ_SECONDS (two at a time).
FUZZ_SECONDS ?= 600
fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz run $(FUZZ_SECONDS)

bench: build
	./build/$(PRESET)/bench/ulo_bench

clean:
	rm -rf build
