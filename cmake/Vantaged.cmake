# Helpers that keep each folder's CMakeLists.txt to a few lines.

set(VD_WARNINGS -Wall -Wextra)
if(VANTAGED_WERROR)
  list(APPEND VD_WARNINGS -Werror)
endif()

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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
  if(A_TESTS AND BUILD_TESTING)
    vd_test(${name}_tests SOURCES ${A_TESTS} DEPS ${name} ${A_DEPS} ${A_TEST_DEPS} LABELS ${A_TEST_LABELS})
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
  add_executable(${name} ${A_SOURCES})
  vd_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pv_testing_main GTest::gmock Threads::Threads)
  if(NOT A_LABELS)
    set(A_LABELS runtime) # a program without a label would be labelled "TIMEOUT" and skip the asan pass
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
endfunction()

# vd_python_unittest(<name> <dir>): the unittest suite of a Python tool in <dir>/tests, run with the rest.
function(vd_python_unittest name dir)
  if(BUILD_TESTING)
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${dir}/tests -t ${dir}/tests
      WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES LABELS "parser" TIMEOUT 60)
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

if(VANTAGED_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VANTAGED_FUZZ needs clang (use the fuzz preset: make fuzz)")
  endif()
  add_custom_target(vd_fuzz)
elseif(BUILD_TESTING AND VANTAGED_FUZZ_SEEDS)
  add_library(vd_fuzz_seed_driver OBJECT ${CMAKE_SOURCE_DIR}/Platform/Testing/Fuzz/PVFuzzSeedDriver.cpp)
  vd_target_defaults(vd_fuzz_seed_driver)
endif()
