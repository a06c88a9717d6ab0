# The two commands: `make run` starts the program with its local peers, `make test` runs every test.
# Both run the install step first; it is quick when everything is already there.
JOBS ?= $(shell nproc)
PRESET ?= default

.PHONY: run test build deps page bench fuzz check-sanitizers check-fresh-machine clean say program install uninstall release

# The Node.js that the install step brought where the machine had none new enough for the page.
export PATH := $(CURDIR)/third_party/node/bin:$(PATH)
# npm would keep a compile cache of its own in the temporary folder (node-compile-cache).
export NODE_DISABLE_COMPILE_CACHE := 1

deps:
	@bash scripts/install-deps

# The page, again only when a file of it is newer than the built page (it takes half a minute).
page: deps
	@if [ -f web/package.json ] && { [ ! -f web/dist/index.html ] || [ -n "$$(find web -path web/node_modules -prune \
	    -o -path web/dist -prune -o -type f -newer web/dist/index.html -print -quit)" ]; }; then \
	  echo "== the page (web/)"; cd web && npm run --silent build; fi

build: page
	@echo "== configuring (cmake --preset $(PRESET))"
	@bash scripts/configure $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# make run builds the program and its page only (make test builds the tests and benchmarks).
run: page
	@# Configured again only after a change of the presets; the build itself configures again when
	@# a CMake file changed.
	@[ build/$(PRESET)/CMakeCache.txt -nt CMakePresets.json ] || \
	  { echo "== configuring (cmake --preset $(PRESET))"; bash scripts/configure $(PRESET) >/dev/null; }
	@echo "== the program (build/$(PRESET)/ulo)"
	@MAKEFLAGS=--no-print-directory cmake --build --preset $(PRESET) -j $(JOBS) --target ulo
	@bash scripts/run

# Speaks into the virtual microphone of a running `make run` (without a display): TEXT or FILE.
say:
	@if [ -n "$(FILE)" ]; then bash scripts/say --file "$(FILE)"; else bash scripts/say "$(TEXT)"; fi

# A screenshot of the virtual desktop of a running `make run` (without a display): prints its path.
.PHONY: look
look:
	@bash scripts/look

test: build
	bash scripts/run-tests $(PRESET)

# The fuzz targets, built with clang, each run for FUZZ_SECONDS (two at a time).
FUZZ_SECONDS ?= 600
fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz run $(FUZZ_SECONDS)

# What an install and a release take: the program and its page only.
program: page
	@echo "== configuring (cmake --preset $(PRESET))"
	@bash scripts/configure $(PRESET) >/dev/null
	@echo "== the program (build/$(PRESET)/ulo)"
	@MAKEFLAGS=--no-print-directory cmake --build --preset $(PRESET) -j $(JOBS) --target ulo

# For the current user: the program in the updater's folder, the launcher ~/.local/bin/ulo, the
# menu entry and the icons (scripts/user-install); `make uninstall` removes them again.
install: program
	cmake --install build/$(PRESET)

uninstall:
	bash scripts/user-install uninstall

# The release archive, its signature and the feed entry in build/$(PRESET)/release/ (scripts/release).
# RELEASE_KEY: the minisign secret key (default the build's development key); PUBLISH: the local
# peers' control address (http://127.0.0.1:8080/_control for those of make run) to serve it.
RELEASE_KEY ?=
PUBLISH ?=
release: program
	bash scripts/release --build build/$(PRESET) $(if $(RELEASE_KEY),--key "$(RELEASE_KEY)") $(if $(PUBLISH),--publish "$(PUBLISH)")

# The native suite in the asan and tsan builds (build/asan, build/tsan): fails on any failing test
# or sanitizer report. Long (two full builds), so neither `make test` nor CI runs it.
SANITIZER_JOBS ?= 3
check-sanitizers: page
	JOBS=$(SANITIZER_JOBS) bash scripts/check-sanitizers

# A plain Debian 12 root made from this machine's apt sources, this commit cloned into it, and there,
# as a new user would: the install step, make program, ulo --version (scripts/check-fresh-machine;
# needs root and downloads a whole system, so make test does not run it).
check-fresh-machine:
	bash scripts/check-fresh-machine

bench: build
	./build/$(PRESET)/bench/ulo_bench

clean:
	rm -rf build
