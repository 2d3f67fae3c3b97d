# Helpers that keep each folder's CMakeLists.txt to a few lines.

set(VD_WARNINGS -Wall -Wextra)
if(VANTAGED_WERROR)
  list(APPEND VD_WARNINGS -Werror)
endif()

# Build time (docs/Testing.md "Build time"). The standard library's and GoogleTest's headers are parsed
# once per build into two precompiled headers (one for the libraries, one for the test programs) instead
# of once per source; GCC only (clang's precompiled headers refuse any difference of flags).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(vd_pch_default ON)
else()
  set(vd_pch_default OFF)
endif()
option(VANTAGED_PCH "Precompile the standard library's and GoogleTest's headers" ${vd_pch_default})
if(VANTAGED_PCH)
  # GCC 12 reports its middle-end string warnings inside the standard headers (false positives on
  # std::string's operator+ that it keeps quiet as system-header warnings) once those headers come from a
  # precompiled header: these four are left to the builds without one (VANTAGED_PCH=OFF, clang).
  list(APPEND VD_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()
# The test programs' own sources are compiled at -O1 in the optimized builds: most of their time went
# into optimizing test bodies; the libraries they test keep the build's -O2.
set(VANTAGED_TEST_OPTIMIZATION "-O1" CACHE STRING
    "Optimization of the test programs' own sources in RelWithDebInfo and Release builds (empty: the build's)")
# The asan preset's Debug build compiles the libraries at -Og and the test programs' own sources at -O0:
# optimizing instrumented test bodies was about two fifths of such a source's time, and the default
# build still compiles them optimized, with its warnings.
set(VANTAGED_TEST_OPTIMIZATION_DEBUG "" CACHE STRING
    "Optimization of the test programs' own sources in Debug builds (empty: the build's)")
# Only the test programs of these CTest labels are built and tested (every one when empty; the others stay
# targets outside `all`): the asan preset builds the labels its tests run, and nothing else (its build
# preset's target vd_tests builds every test program that is tested, and the fuzz seed programs).
set(VANTAGED_TEST_LABELS "" CACHE STRING "Build and test only the test programs of these CTest labels (all when empty)")
# A test program's own sources are compiled a few at a time as one unity source: each of them
# instantiated and generated the same GoogleTest, gMock, standard and our headers' templates again.
# Sources with compile options of their own stay on their own (vd_unity_skip_own_options).
option(VANTAGED_UNITY_TESTS "Compile the test programs' sources in unity batches" ON)
# Six: the largest batches peak at 1.4 GB (eight: 1.5 GB), and CI runs 15 compiles at once.
set(VANTAGED_UNITY_TESTS_BATCH 6 CACHE STRING "Sources per unity source of a test program")
if(BUILD_TESTING)
  add_custom_target(vd_tests)
endif()

# The headers of the two precompiled headers: the standard library's most used ones, GoogleTest's for the
# test programs. Every source of ours gets them first (sources need not rely on it: VANTAGED_PCH=OFF
# builds without, and a source still includes what it uses).
set(VD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <functional> <limits> <list> <map> <memory> <mutex> <optional> <set>
  <string> <string_view> <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility>
  <variant> <vector>)
set(VD_TEST_PCH_HEADERS ${VD_PCH_HEADERS} <fstream> <sstream> <gtest/gtest.h> <gmock/gmock.h>)

# The targets whose precompiled header the others reuse: each is compiled with the same flags as the
# targets that reuse it (GCC uses a precompiled header only under the flags it was made with).
function(vd_pch_targets)
  if(NOT VANTAGED_PCH)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/vd_pch_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The precompiled headers' own translation unit: empty.\n")
  endif()
  add_library(vd_pch OBJECT ${stub})
  vd_target_defaults(vd_pch)
  target_precompile_headers(vd_pch PRIVATE ${VD_PCH_HEADERS})
  if(BUILD_TESTING)
    add_library(vd_test_pch OBJECT ${stub})
    vd_target_defaults(vd_test_pch)
    vd_test_optimization(vd_test_pch)
    target_link_libraries(vd_test_pch PRIVATE GTest::gmock Threads::Threads)
    target_precompile_headers(vd_test_pch PRIVATE ${VD_TEST_PCH_HEADERS})
  endif()
endfunction()

# The sources of TARGET, each with its full path.
function(vd_absolute_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A source with options of its own (-O3, -w) is compiled without the precompiled header: GCC may crash
# on one made under other optimization flags. Run once at the end of the configure, when every folder
# has set its sources' options.
function(vd_pch_skip_own_options)
  get_property(targets GLOBAL PROPERTY VD_PCH_TARGETS)
  foreach(target IN LISTS targets)
    vd_absolute_sources(sources ${target})
    foreach(source IN LISTS sources)
      get_source_file_property(options ${source} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Unity build of the libraries, tools and benchmarks (docs/Testing.md "Build time"): a library's sources
# are compiled a few at a time as one unit, so the inline functions and templates they share (containers,
# std::function, the notifier's and the run loop's headers) are parsed, instantiated and generated once a
# batch instead of once a source. The batch size keeps the largest unit's memory well within what CI's
# parallel compiles have. Generated sources and sources with options of their own stay on their own.
option(VANTAGED_UNITY "Compile the libraries' sources a few at a time as one unit" ON)
set(VANTAGED_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of a library merged into one unit (VANTAGED_UNITY)")
# Puts TARGET on the unity build, BATCH sources a unit (the units are written by vd_unity_skip_own_options).
function(vd_unity_batches target batch)
  set_property(GLOBAL APPEND PROPERTY VD_UNITY_BATCHES "${target}:${batch}")
  # GCC warns of a class whose member's type is in an anonymous namespace when the class is defined
  # outside the main file, as a header's would be; a source included into a unity unit is such a file.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(vd_unity target)
  if(VANTAGED_UNITY)
    vd_unity_batches(${target} ${VANTAGED_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Run once at the end of the configure, when every folder has set its sources' properties: writes each
# unity target's units. The generated sources (protoc's, the silo protocols'), those with options,
# definitions or include folders of their own, those marked SKIP_UNITY_BUILD_INCLUSION and those of
# cmake/VantagedUnitySkip.cmake stay on their own, and so does a source that a target of its folder off
# the unity build compiles too (the mark that keeps a unit's sources from compiling alone is the
# folder's). CMake's own UNITY_BUILD names each source by its absolute path, which would make every
# unit's text, and so its compiler-cache entry, differ from one clone's folder to another's: a unit
# includes its sources by their path from the source folder (on every target's include path), and its
# file is rewritten only when its text changes, so that a re-configure rebuilds nothing.
include(${CMAKE_CURRENT_LIST_DIR}/VantagedUnitySkip.cmake)
function(vd_unity_skip_own_options)
  list(TRANSFORM VD_UNITY_SKIP PREPEND ${CMAKE_SOURCE_DIR}/)
  get_property(batches GLOBAL PROPERTY VD_UNITY_BATCHES)
  set(unity_targets "")
  foreach(entry IN LISTS batches)
    string(REGEX REPLACE ":.*" "" target "${entry}")
    list(APPEND unity_targets ${target})
  endforeach()
  set(folders "")
  foreach(entry IN LISTS batches)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 batch)
    get_target_property(dir ${target} SOURCE_DIR)
    # The sources of the folder's targets that are not on the unity build (once per folder).
    if(NOT dir IN_LIST folders)
      list(APPEND folders ${dir})
      get_property(folder_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      set(alone_here "")
      foreach(other IN LISTS folder_targets)
        get_target_property(type ${other} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT other IN_LIST unity_targets)
          vd_absolute_sources(other_sources ${other})
          list(APPEND alone_here ${other_sources})
        endif()
      endforeach()
      set(vd_unity_alone_${dir} "${alone_here}")
    endif()
    vd_absolute_sources(sources ${target})
    list(REMOVE_DUPLICATES sources)
    set(included "")
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      set(alone FALSE)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED
                       SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
      string(FIND "${source}" "${CMAKE_BINARY_DIR}/" in_build)
      if(alone OR in_build EQUAL 0 OR relative MATCHES "^\\.\\./" OR source IN_LIST VD_UNITY_SKIP
         OR source IN_LIST vd_unity_alone_${dir})
        continue()
      endif()
      list(APPEND included ${source})
    endforeach()
    # Units of BATCH sources in the target's order.
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(unit_dir ${binary_dir}/Unity/${target})
    list(LENGTH included count)
    set(written "")
    set(index 0)
    set(first 0)
    while(first LESS count)
      math(EXPR remaining "${count} - ${first}")
      if(remaining GREATER batch)
        set(remaining ${batch})
      endif()
      list(SUBLIST included ${first} ${remaining} unit_sources)
      set(text "// The unity build's unit ${index} of ${target} (cmake/Vantaged.cmake).\n")
      foreach(source IN LISTS unit_sources)
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(unit ${unit_dir}/unity_${index}.cxx)
      set(old "")
      if(EXISTS ${unit})
        file(READ ${unit} old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${unit} "${text}")
      endif()
      list(APPEND written ${unit})
      target_sources(${target} PRIVATE ${unit})
      set_source_files_properties(${unit_sources} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR first "${first} + ${remaining}")
      math(EXPR index "${index} + 1")
    endwhile()
    # Units of an earlier configure that this one has no more.
    file(GLOB stale ${unit_dir}/unity_*.cxx)
    foreach(unit IN LISTS stale)
      if(NOT unit IN_LIST written)
        file(REMOVE ${unit})
      endif()
    endforeach()
  endforeach()
endfunction()

function(vd_test_optimization target)
  if(VANTAGED_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release>:${VANTAGED_TEST_OPTIMIZATION}>)
  endif()
  if(VANTAGED_TEST_OPTIMIZATION_DEBUG)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${VANTAGED_TEST_OPTIMIZATION_DEBUG}>)
  endif()
endfunction()

# Adds every folder below ROOT that holds a CMakeLists.txt, nearest first. A folder whose
# CMakeLists.txt adds its own children sets VD_NO_RECURSE in it; we then skip its subtree.
function(vd_add_subdirectories root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*CMakeLists.txt)
  list(SORT lists)
  set(skip "")
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    set(skipped FALSE)
    foreach(s IN LISTS skip)
      string(FIND "${dir}/" "${s}/" pos)
      if(pos EQUAL 0)
        set(skipped TRUE)
      endif()
    endforeach()
    if(skipped OR dir MATCHES "/Tests(/|$)" OR dir MATCHES "/Fixtures(/|$)")
      continue()
    endif()
    # The test support (GoogleTest's helpers) only where there are tests or fuzz programs.
    if(dir STREQUAL "Platform/Testing" AND NOT BUILD_TESTING AND NOT VANTAGED_FUZZ)
      continue()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    get_directory_property(no_recurse DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} DEFINITION VD_NO_RECURSE)
    if(no_recurse)
      list(APPEND skip ${dir})
    endif()
  endforeach()
endfunction()

# Common settings for every target of ours.
function(vd_target_defaults target)
  target_compile_options(${target} PRIVATE ${VD_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
endfunction()

# Several developers share one working tree; a source named before it is written only warns there, so
# that one half-written folder does not stop everyone's configure. In CI it is an error.
function(vd_existing_sources out)
  set(found "")
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(EXISTS ${path} OR in_build EQUAL 0)
      list(APPEND found ${f})
    elseif(DEFINED ENV{CI})
      message(FATAL_ERROR "missing source ${path}")
    else()
      message(WARNING "missing source ${path}: left out of this build")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vd_library(<name>
#   SOURCES a.cpp b.cpp          the library's sources (headers need not be listed)
#   DEPS lib...                  libraries our public headers do not expose (PRIVATE)
#   PUBLIC_DEPS lib...           libraries our public headers include (PUBLIC)
#   TESTS Tests/XTests.cpp ...   GoogleTest sources, built into <name>_tests
#   TEST_DEPS lib...             extra libraries for the tests only
#   TEST_LABELS label            one CTest label (runtime, ipc, storage, parser: run under asan in CI;
#                                the test discovery keeps only the first of several)
# )
function(vd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  vd_existing_sources(A_SOURCES ${A_SOURCES})
  vd_existing_sources(A_TESTS ${A_TESTS})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    vd_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
    if(VANTAGED_PCH)
      target_precompile_headers(${name} REUSE_FROM vd_pch)
      set_property(GLOBAL APPEND PROPERTY VD_PCH_TARGETS ${name})
    endif()
    vd_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
  if(A_TESTS AND BUILD_TESTING)
    vd_test(${name}_tests SOURCES ${A_TESTS} DEPS ${name} ${A_DEPS} ${A_TEST_DEPS} LABELS ${A_TEST_LABELS})
  endif()
endfunction()

function(vd_test_unity target)
  list(FILTER ARGN INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH ARGN count)
  if(VANTAGED_UNITY_TESTS AND count GREATER 1) # one source alone has nothing to share
    vd_unity_batches(${target} ${VANTAGED_UNITY_TESTS_BATCH})
  endif()
endfunction()

# vd_test(<name> SOURCES ... DEPS ... LABELS ...): one GoogleTest program, each case a CTest test.
function(vd_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  vd_existing_sources(A_SOURCES ${A_SOURCES})
  if(NOT A_SOURCES)
    return()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS runtime) # a program without a label would be labelled "TIMEOUT" and skip the asan pass
  endif()
  if(VANTAGED_TEST_LABELS)
    list(GET A_LABELS 0 label)
    if(NOT label IN_LIST VANTAGED_TEST_LABELS)
      # Still a target (folders may set its definitions), but built only on request and not a test.
      add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
      vd_target_defaults(${name})
      vd_test_unity(${name} ${A_SOURCES})
      target_link_libraries(${name} PRIVATE ${A_DEPS} pv_testing_main GTest::gmock Threads::Threads)
      return()
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  vd_target_defaults(${name})
  vd_test_optimization(${name})
  vd_test_unity(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pv_testing_main GTest::gmock Threads::Threads)
  if(VANTAGED_PCH)
    target_precompile_headers(${name} REUSE_FROM vd_test_pch)
    set_property(GLOBAL APPEND PROPERTY VD_PCH_TARGETS ${name})
  endif()
  if(TARGET vd_tests)
    add_dependencies(vd_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 120)
endfunction()

# vd_executable(<name> SOURCES ... DEPS ...)
function(vd_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vd_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  if(VANTAGED_PCH)
    target_precompile_headers(${name} REUSE_FROM vd_pch)
    set_property(GLOBAL APPEND PROPERTY VD_PCH_TARGETS ${name})
  endif()
  vd_unity(${name})
endfunction()

# vd_hot_functions_first(<target>): links the program with the functions of a fix's way side by side, at
# the start of its text, in the order of cmake/HotFunctions.txt (Tools/hot-functions/hot-functions writes
# it). A fix comes seldom enough that its code is cold every time: spread over the program's 30 MB of text
# it took a page walk and cache misses at nearly every call. Needs lld (mold has no ordering of its own)
# and a build with a function a section (the top CMakeLists.txt); a debug or sanitizer build, or one
# without lld, links as any other program.
check_linker_flag(CXX "-fuse-ld=lld" VD_LLD_WORKS)
function(vd_hot_functions_first target)
  set(order ${CMAKE_SOURCE_DIR}/cmake/HotFunctions.txt)
  if(NOT VD_LLD_WORKS OR CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT EXISTS ${order})
    return()
  endif()
  # The build's own linker choice gives way to lld for this program (mold's options with it).
  get_target_property(options ${target} LINK_OPTIONS)
  if(options)
    list(FILTER options EXCLUDE REGEX "^-fuse-ld=|^-Wl,--no-fork$")
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${order}
                      -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
endfunction()

# vd_python_unittest(<name> <dir>): the unittest suite of a Python tool in <dir>/tests, run with the rest.
# A test program that writes its tiles with the tile generator: the interpreter and the generator's path,
# for each target given that exists (tests may be off).
function(vd_tilegen_definitions)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE
        QJ_PYTHON="${Python3_EXECUTABLE}"
        QJ_TILEGEN="${CMAKE_SOURCE_DIR}/Tools/tilegen/tilegen")
    endif()
  endforeach()
endfunction()

function(vd_python_unittest name dir)
  if(BUILD_TESTING)
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${dir}/tests -t ${dir}/tests
      WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES LABELS "parser" TIMEOUT 180)
  endif()
endfunction()

# vd_fuzz_target(<name> SOURCES Tests/Fuzz/<Name>Fuzz.cpp ... DEPS lib... [CORPUS dir])
# A fuzz program (its source defines LLVMFuzzerTestOneInput). CORPUS names a folder of seed inputs, by
# default Tests/Fuzz/Corpus/<name> beside the caller when it exists.
# - Under the fuzz preset (VANTAGED_FUZZ, clang) it is a libFuzzer program; `make fuzz` builds every one
#   and runs each for a bounded time (Tools/run-fuzz).
# - In a build with tests (VANTAGED_FUZZ_SEEDS, on by default) the same source is linked with a plain
#   main instead (<name>_seeds, Platform/Testing/Fuzz/PVFuzzSeedDriver.cpp) and the CTest test
#   fuzz_seeds.<name> runs the entry point once on the empty input and on each seed, so that every fuzz
#   program is built and run by `make test` without libFuzzer. docs/Fuzzing.md.
function(vd_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT VANTAGED_FUZZ AND NOT (BUILD_TESTING AND VANTAGED_FUZZ_SEEDS))
    return()
  endif()
  vd_existing_sources(A_SOURCES ${A_SOURCES})
  if(NOT A_SOURCES)
    return()
  endif()
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Fuzz/Corpus/${name})
  elseif(NOT IS_ABSOLUTE ${A_CORPUS})
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  if(NOT EXISTS ${A_CORPUS})
    set(A_CORPUS "")
  endif()
  if(NOT VANTAGED_FUZZ)
    add_executable(${name}_seeds ${A_SOURCES})
    vd_target_defaults(${name}_seeds)
    target_link_libraries(${name}_seeds PRIVATE ${A_DEPS} vd_fuzz_seed_driver Threads::Threads)
    if(VANTAGED_PCH)
      target_precompile_headers(${name}_seeds REUSE_FROM vd_pch)
      set_property(GLOBAL APPEND PROPERTY VD_PCH_TARGETS ${name}_seeds)
    endif()
    # Part of vd_tests, which the asan preset builds: its seed runs are where float-cast-overflow and the
    # other sanitizers meet the decoders' outside input.
    if(TARGET vd_tests)
      add_dependencies(vd_tests ${name}_seeds)
    endif()
    add_test(NAME fuzz_seeds.${name} COMMAND ${name}_seeds ${A_CORPUS})
    set_tests_properties(fuzz_seeds.${name} PROPERTIES LABELS "fuzz" TIMEOUT 120)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  vd_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  # The libraries are instrumented by the preset's flags (fuzzer-no-link); only the program gets the
  # fuzzer's own main.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VD_FUZZ_MANIFEST "${name}\t$<TARGET_FILE:${name}>\t${A_CORPUS}")
  add_dependencies(vd_fuzz ${name})
endfunction()

# The fuzz preset's list of programs for Tools/run-fuzz: <build>/fuzz-targets.txt, one
# "name<TAB>program<TAB>seed folder" a line. Called once, after every folder was added.
function(vd_fuzz_write_manifest)
  if(NOT VANTAGED_FUZZ)
    return()
  endif()
  get_property(entries GLOBAL PROPERTY VD_FUZZ_MANIFEST)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
endfunction()

vd_pch_targets()
if(VANTAGED_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_pch_skip_own_options)
endif()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_unity_skip_own_options)

if(VANTAGED_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VANTAGED_FUZZ needs clang (use the fuzz preset: make fuzz)")
  endif()
  add_custom_target(vd_fuzz)
elseif(BUILD_TESTING AND VANTAGED_FUZZ_SEEDS)
  add_library(vd_fuzz_seed_driver OBJECT ${CMAKE_SOURCE_DIR}/Platform/Testing/Fuzz/PVFuzzSeedDriver.cpp)
  vd_target_defaults(vd_fuzz_seed_driver)
endif()
