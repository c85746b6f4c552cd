# Shared warning set for our own targets (not for third-party code).
set(KW_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KW_WARNINGS -Wshadow=local)
endif()

function(kw_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KW_WARNINGS}>)
endfunction()

# kw_batched(<target> [ALONE <sources>...]): a library's sources compiled a batch at a time
# (KW_UNITY_BUILD). The sources of one batch share one parse of the headers they have in common
# and one instantiation of their templates, which makes a whole build several times shorter.
# Names at namespace scope, anonymous namespaces included, must then differ between the files of
# the library; a source that repeats one (or brings a name such as nlohmann's `json` into the
# library's namespace) is listed ALONE and compiled on its own.
function(kw_batched target)
  cmake_parse_arguments(B "" "" "ALONE" ${ARGN})
  if(KW_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KW_UNITY_BATCH})
    if(B_ALONE)
      set_source_files_properties(${B_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# Flags for code that only tests run. Fakes and fixtures (kw_test_code) get KW_TEST_CXX_FLAGS
# after the build type's flags; the test programs themselves (kw_test_program), whose code runs
# once per case and does little of the tests' work, KW_TEST_PROGRAM_CXX_FLAGS (by default the
# same). Neither gets fuzzing coverage, which steers by the engine's code alone.
set(KW_TEST_PROGRAM_CXX_FLAGS "${KW_TEST_CXX_FLAGS}" CACHE STRING
    "Further flags for the test programs' own code, e.g. -O0 where they compile in two thirds of the time")

function(kw_test_flags target flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(KW_FUZZ)
    list(APPEND flags -fno-sanitize=fuzzer-no-link)
  endif()
  if(flags)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flags}>)
  endif()
endfunction()

function(kw_test_code)
  foreach(target ${ARGN})
    kw_test_flags(${target} "${KW_TEST_CXX_FLAGS}")
  endforeach()
endfunction()

# kw_test_program(<target>...): a test program. Its sources share one precompiled header of the
# libraries every test parses (the standard library, GoogleTest, GoogleMock, JSON, fmt), built
# once by kw_test_pch with the same flags; -pthread everywhere, as the GTK programs have it, so
# that one header serves them all.
function(kw_test_program)
  if(NOT TARGET kw_test_pch)
    add_executable(kw_test_pch ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
    kw_warnings(kw_test_pch)
    kw_test_flags(kw_test_pch "${KW_TEST_PROGRAM_CXX_FLAGS}")
    target_compile_options(kw_test_pch PRIVATE -pthread)
    target_link_libraries(kw_test_pch PRIVATE kw_base GTest::gmock GTest::gtest)
    target_precompile_headers(kw_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.hpp)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Without the time of its header in it, clang's header is the same bytes in every build, so
      # the compiler cache can hand it, and every test compiled against it, to the next clone.
      target_compile_options(kw_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
    endif()
  endif()
  foreach(target ${ARGN})
    kw_warnings(${target})
    kw_test_flags(${target} "${KW_TEST_PROGRAM_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE -pthread)
    target_link_libraries(${target} PRIVATE kw_base)
    target_precompile_headers(${target} REUSE_FROM kw_test_pch)
  endforeach()
endfunction()

# What a sanitizer's runtime is told in every test it runs in, however the test is started (make
# sanitize, make tsan, or ctest in the build folder): stop at the first finding, with its stack.
set(KW_SANITIZER_ENV "")
if(KW_SANITIZE MATCHES "address")
  # The one leak left on purpose is suppressed by name (tests/lsan.supp says which and why).
  list(APPEND KW_SANITIZER_ENV "ASAN_OPTIONS=detect_leaks=1"
       "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endif()
if(KW_SANITIZE MATCHES "undefined")
  list(APPEND KW_SANITIZER_ENV "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
if(KW_SANITIZE MATCHES "thread")
  list(APPEND KW_SANITIZER_ENV "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
# A sanitizer's runtime makes the tests several times slower (ThreadSanitizer most), and the
# heaviest unit tests (the list views' identity over a seeded store) need minutes of a core
# there: in a sanitizer build every test's time-out is its own times this factor, so that none is
# near its limit on two cores.
set(KW_SANITIZER_TIMEOUT_FACTOR 1)
if(KW_SANITIZE MATCHES "thread")
  set(KW_SANITIZER_TIMEOUT_FACTOR 4)
elseif(KW_SANITIZE)
  set(KW_SANITIZER_TIMEOUT_FACTOR 2)
endif()
if(KW_SANITIZE)
  # The runtimes' own search looks for a symbolizer name that Debian does not install; the leak
  # suppressions match function names, so the frames must be symbolised.
  find_program(KW_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(KW_SYMBOLIZER)
    list(APPEND KW_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${KW_SYMBOLIZER}")
  endif()
endif()

# kw_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [RESOURCE_LOCK <lock>]
#         [TIMEOUT <seconds>])
# One GoogleTest executable registered as one CTest test (default label: unit; time-out 300 s,
# times KW_SANITIZER_TIMEOUT_FACTOR in a sanitizer build). A unit test with a
# further label (its library's, from kw_module_tests) is also built by `unit_tests_<label>`.
function(kw_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${KW_SANITIZER_TIMEOUT_FACTOR}")
  add_executable(${T_NAME} ${T_SOURCES})
  kw_test_program(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kw_test_support GTest::gmock GTest::gtest_main)
  # KW_TEST_SHARDS_<name>, where set, splits the program's cases over that many ctest tests
  # (<name>_shard0 ...), which ctest runs side by side: for a program whose cases together keep
  # a core busy for minutes.
  set(shards 1)
  if(KW_TEST_SHARDS_${T_NAME})
    set(shards ${KW_TEST_SHARDS_${T_NAME}})
  endif()
  set(names ${T_NAME})
  if(shards GREATER 1)
    set(names "")
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${T_NAME}_shard${index} COMMAND ${T_NAME} --gtest_brief=1)
      set(environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index} ${KW_SANITIZER_ENV})
      set_tests_properties(${T_NAME}_shard${index} PROPERTIES ENVIRONMENT "${environment}")
      list(APPEND names ${T_NAME}_shard${index})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    if(KW_SANITIZER_ENV)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${KW_SANITIZER_ENV}")
    endif()
  endif()
  set_tests_properties(${names} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${names} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY KW_UNIT_TESTS ${T_NAME})
    foreach(label ${T_LABELS})
      if(NOT label STREQUAL "unit")
        set_property(GLOBAL APPEND PROPERTY KW_UNIT_TEST_GROUPS ${label})
        set_property(GLOBAL APPEND PROPERTY KW_UNIT_TESTS_${label} ${T_NAME})
      endif()
    endforeach()
  endif()
endfunction()

# The target `unit_tests` builds every test labelled unit and nothing else (the sanitizer builds
# run only those); `unit_tests_<label>` the unit tests of one library (base, mail_api, mail_core),
# for a ThreadSanitizer run over fewer than all. Called once every test is declared.
function(kw_unit_tests_target)
  get_property(tests GLOBAL PROPERTY KW_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
  get_property(groups GLOBAL PROPERTY KW_UNIT_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_property(tests GLOBAL PROPERTY KW_UNIT_TESTS_${group})
    add_custom_target(unit_tests_${group})
    add_dependencies(unit_tests_${group} ${tests})
  endforeach()
endfunction()

# kw_module_tests(<prefix> <dir> <libs...>): every <dir>/<module>_test.cpp becomes the test
# "<prefix><module>_test", labelled unit and with the prefix's name ("base_" gives "base").
function(kw_module_tests prefix dir)
  string(REGEX REPLACE "_$" "" group ${prefix})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    kw_test(NAME ${prefix}${stem} SOURCES ${src} LIBS ${ARGN} LABELS unit ${group})
  endforeach()
endfunction()

# kw_bench(NAME <name> SOURCES <files...> [LIBS <libs...>])
# Built by the target `benchmarks` (make bench), not by the default build: no test runs them.
function(kw_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  kw_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${B_NAME})
endfunction()
