# The two set-up commands (`make run`, `make test`) and the helpers around them.
# Each target that builds first runs scripts/install-deps, so it works alone on a fresh machine.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros

.PHONY: all deps configure build test run deb bench fuzz sanitize sanitize-configure sanitize-build tsan tsan-build \
        format format-check tidy clean

all: build

deps:
	@if [ "$$(id -u)" = 0 ]; then scripts/install-deps; else sudo scripts/install-deps; fi

# The tests' own code: fakes and fixtures at -O1, which compiles in about three quarters of the
# time of -O2 and still serves the tests' requests quickly; the test programs at -O0, which
# compiles in two thirds of the time of -O1 (their code drives the engine, it does little work
# itself). The engine and the programs the tests drive keep -O2.
TEST_CXX_FLAGS ?= -O1
TEST_PROGRAM_CXX_FLAGS ?= -O0
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_TEST_CXX_FLAGS="$(TEST_CXX_FLAGS)" \
	  -DKW_TEST_PROGRAM_CXX_FLAGS="$(TEST_PROGRAM_CXX_FLAGS)" $(CMAKE_ARGS)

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
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# The sanitizer build: clang-16 against libstdc++ with AddressSanitizer and UBSan (any finding
# stops the run), one folder for the unit tests and the fuzz targets, which link the same build of
# the engine. `sanitize-build` builds both, `sanitize` the unit tests and runs them, `fuzz` the
# fuzz targets and runs each for FUZZ_SECONDS (0: build only), JOBS at a time, from its committed
# corpus in fuzz/corpus/<target>/; what a run adds goes to $(SANITIZE_BUILD)/corpus/. The engine
# is built at -O1, as AddressSanitizer advises; the tests' own code at -O0, which more than halves
# its compile under the sanitizers and costs the tests little (the engine does their work).
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS := -O1 -g1 -fno-sanitize-recover=undefined
FUZZ_SECONDS ?= 25
sanitize-configure: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKW_SANITIZE=address,undefined -DKW_FUZZ=ON \
	  -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DKW_TEST_CXX_FLAGS=-O0 \
	  -DKW_TEST_PROGRAM_CXX_FLAGS=-O0 \
	  -DKW_BUILD_BENCH=OFF -DKW_BUILD_SHELL=OFF -DKW_BUILD_UI=OFF
sanitize-build: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_tests fuzz_targets
sanitize: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_tests
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -L unit
fuzz: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/fuzz-run $(SANITIZE_BUILD) $(FUZZ_SECONDS) $(JOBS)

# ThreadSanitizer build of the unit tests (gcc), in a build folder of its own. Built at -O1, as
# ThreadSanitizer advises, which also keeps the build short, the test programs at -O0; only the
# unit tests are built.
# TSAN_SCOPE narrows it to the unit tests of the libraries named (base, mail_api, mail_core);
# empty, the default, is every unit test. TSAN_SKIP names tests (a ctest regular expression) left
# out of the run, e.g. where a test's work is single-threaded and long under the sanitizer.
TSAN_SCOPE ?=
TSAN_SKIP ?=
empty :=
space := $(empty) $(empty)
tsan-build: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
	  -DKW_SANITIZE=thread -DKW_TEST_PROGRAM_CXX_FLAGS=-O0 -DKW_BUILD_BENCH=OFF -DKW_BUILD_SHELL=OFF -DKW_BUILD_UI=OFF
	cmake --build build-tsan -j $(JOBS) --target $(if $(TSAN_SCOPE),$(addprefix unit_tests_,$(TSAN_SCOPE)),unit_tests)
tsan: tsan-build
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L unit \
	  $(if $(TSAN_SCOPE),-L '^($(subst $(space),|,$(strip $(TSAN_SCOPE))))$$') \
	  $(if $(TSAN_SKIP),-E '$(TSAN_SKIP)')

# The C++ sources' form (.clang-format): `format` rewrites them, `format-check` (run by CI) lists
# the files that differ and fails.
CLANG_FORMAT ?= clang-format-16
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' ':!:ui/' ':!:third_party/')
format: deps
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
# format-check needs clang-format alone, so it runs first in CI before the rest is installed.
format-check:
	@command -v $(CLANG_FORMAT) >/dev/null || $(MAKE) --no-print-directory deps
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
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-tsan
