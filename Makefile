# The two commands: `make run` starts the program with its local peers, `make test` runs every test.
# Both run the install step first; it is quick when everything is already there.
JOBS ?= $(shell nproc)
PRESET ?= default

.PHONY: run test build deps bench fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	bash scripts/run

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
