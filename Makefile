# The two set-up commands (`make run`, `make test`) and the helpers around them.
# Each target that builds first runs scripts/install-deps, so it works alone on a fresh machine.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros

.PHONY: all deps configure build test run deb bench fuzz sanitize tsan format format-check tidy clean

all: build

deps:
	@if [ "$$(id -u)" = 0 ]; then scripts/install-deps; else sudo scripts/install-deps; fi

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The desktop program on the current desktop session, against KW_API_BASE when it is set;
# without it, against the local fake service with its demo mailbox (demo@kestrelwing.test,
# password demo-password: about 180 messages of the last 200 days; the sync after sign-in brings
# in the inbox down to 95 days back, each folder once it is shown, and Fetch older mail the rest;
# tests/fake_service/demo_seed.cpp) and its workspace account
# (team@kestrelwing.test, password team-password, or Google/Apple sign-in, whose browser page
# signs it in at once), which stops with the program.
FAKE_PORT ?= 8787
APP ?= $(BUILD)/bin/kestrelwing-mail
# The agents tab's tool is not part of this repository: its stand-in serves unless one is named.
run: export KW_AGENTS_SCRIPT ?= $(CURDIR)/tests/fake_agents/kestrelwing-agents.js
run: build
	@if [ -z "$$KW_API_BASE" ]; then \
	  $(BUILD)/bin/kw-fake-service --port $(FAKE_PORT) --seed demo & fake=$$!; \
	  trap "kill $$fake" EXIT; \
	  KW_API_BASE=http://127.0.0.1:$(FAKE_PORT)/v1 $(APP); \
	else \
	  $(APP); \
	fi

# The Debian package, made by CPack from the build above (no second configuration):
# $(BUILD)/kestrelwing-mail_<version>_<arch>.deb.
deb: build
	cd $(BUILD) && cpack -G DEB

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# Fuzz targets: clang-16 against libstdc++ with libFuzzer, ASan and UBSan (any finding stops the
# run), in a build folder of their own. Each target then runs for FUZZ_SECONDS (0: build only)
# from its committed corpus in fuzz/corpus/<target>/; what it adds goes to build-fuzz/corpus/.
FUZZ_SECONDS ?= 25
# The sanitizers' own search picks a symbolizer name that Debian does not install.
FUZZ_SYMBOLIZER := $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKW_SANITIZE=address,undefined,fuzzer-no-link \
	  -DCMAKE_C_FLAGS=-fno-sanitize-recover=undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined \
	  -DKW_FUZZ=ON -DKW_BUILD_TESTS=OFF -DKW_BUILD_BENCH=OFF -DKW_BUILD_SHELL=OFF -DKW_BUILD_UI=OFF
	cmake --build build-fuzz -j $(JOBS)
	@if [ "$(FUZZ_SECONDS)" -gt 0 ]; then \
	  for f in build-fuzz/fuzz/*_fuzz; do \
	    t=$$(basename $$f _fuzz); mkdir -p build-fuzz/corpus/$$t; echo "== $$t: $(FUZZ_SECONDS) s"; \
	    ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=build-fuzz/ \
	      build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	  done; \
	fi

# AddressSanitizer and UBSan build of the unit tests.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=address,undefined \
	  -DKW_BUILD_BENCH=OFF -DKW_BUILD_SHELL=OFF -DKW_BUILD_UI=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit

# ThreadSanitizer build of the unit tests (gcc), in a build folder of its own. Built at -O1, as
# ThreadSanitizer advises, which also keeps the build short; only the unit tests are built.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
	  -DKW_SANITIZE=thread -DKW_BUILD_BENCH=OFF -DKW_BUILD_SHELL=OFF -DKW_BUILD_UI=OFF
	cmake --build build-tsan -j $(JOBS) --target unit_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L unit

# The C++ sources' form (.clang-format): `format` rewrites them, `format-check` (run by CI) lists
# the files that differ and fails.
CLANG_FORMAT ?= clang-format-16
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' ':!:ui/' ':!:third_party/')
format: deps
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
format-check: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES) && echo "format-check: $(words $(CXX_SOURCES)) files in form"

# The small clang-tidy profile (.clang-tidy) over the engine's sources: the base library, the
# service client and the engine, compiled as the build compiles them (the build's
# compile_commands.json). clang reads g++'s flags (C++23 is "c++2b" to clang 16), and
# libstdc++'s <expected> needs the feature macro clang 16 under-reports (see CMakeLists.txt).
CLANG_TIDY ?= run-clang-tidy-16
TIDY_SOURCES = $(shell git ls-files 'core/base/src/*.cpp' 'core/mail-api/src/*.cpp' 'core/mail-core/src/*.cpp')
tidy: configure
	$(CLANG_TIDY) -quiet -p $(BUILD) -j $(JOBS) -extra-arg=-Wno-unknown-warning-option -extra-arg=-std=c++2b \
	  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L $(addprefix $(CURDIR)/,$(TIDY_SOURCES))

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan
