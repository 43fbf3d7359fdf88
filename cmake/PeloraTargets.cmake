# Helpers that keep every folder's CMakeLists.txt short and alike.

# GCC 12 gives false -Wrestrict and -Wmaybe-uninitialized reports on std::string, optional and expected at -O2.
set(PELORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict -Wno-maybe-uninitialized)

# The suites link every library as a shared one: hundreds of test programs each carrying its own copy
# of the whole program (with sanitizers and debug information) fill tens of gigabytes and spend most
# of the build in the linker.
if(PELORA_SHARED_LIBS)
  set(PELORA_LIBRARY_KIND SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(PELORA_LIBRARY_KIND STATIC)
endif()

# pelora_library(NAME folder [SKIP subfolder...] DEPS ... [PORTS ...]): a static library of every .cpp
# below the current folder, less the subfolders named after SKIP (which are libraries of their own).
# DEPS are linked and their headers may be included; PORTS are linked too, but only their ports/
# headers may be included (cmake/LayerCheck.cmake holds every library to this; see README).
#
# Each library has an include root of its own under the build folder holding one link, <folder> ->
# src/<folder>, so "<folder>/<sub>/<file>.h" reaches only the headers of the library itself and of
# the libraries it links: a lower layer cannot even name a header of a higher one.
function(pelora_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SKIP;PORTS" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  string(REPLACE ";" "," deps "${ARG_DEPS}")
  string(REPLACE ";" "," ports "${ARG_PORTS}")
  set_property(GLOBAL APPEND PROPERTY PELORA_LAYERS "${name}|${folder}|${deps}|${ports}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(skip ${ARG_SKIP})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${skip}/")
  endforeach()
  if(NOT srcs)
    # A folder whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PORTS})
    return()
  endif()
  add_library(${name} ${PELORA_LIBRARY_KIND} ${srcs})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${PELORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_PORTS})
endfunction()

# pelora_write_layers(file): after every library is declared, writes the layer table the include
# check reads: one line "name|folder|deps|ports" per library, bottom layer first.
function(pelora_write_layers file)
  get_property(layers GLOBAL PROPERTY PELORA_LAYERS)
  set(text "")
  foreach(l IN LISTS layers)
    string(APPEND text "${l}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

# Under the sanitizers the suites' and benchmarks' own code is compiled without optimisation, with line
# tables only and with AddressSanitizer alone: a test file instantiates gtest's, gmock's and the JSON
# library's templates by the thousand, and at -O2 with full debug information under ASan and UBSan one
# took about 55 CPU-seconds, this way about 16 (UBSan's checks were most of it; reports keep their file
# and line). The same holds for the programs and fixtures the suites drive (the stand-in market,
# provider and plugin of tools/, the probes, the document fixtures, the fuzz replays' harnesses): the
# stand-in plugin took 42 CPU-seconds to compile as a library file, 9 this way. The libraries under
# test are compiled at -O1 with both sanitizers (CMakeLists.txt); benchmark figures come from the
# release build, never from this one.
if(PELORA_SANITIZE)
  set(PELORA_SUITE_FLAGS -O0 -g1 -fno-sanitize=undefined)
endif()

option(PELORA_UNITY_TESTS "Compile each folder's test files in groups (cmake/PeloraUnity.cmake)" ON)
set(PELORA_UNITY_TESTS_BATCH 8 CACHE STRING "Test files a group holds at most")
include(${CMAKE_CURRENT_LIST_DIR}/PeloraUnity.cmake)

# pelora_tests(folder DEPS ...): one test program, <folder>_tests, of every *_test.cpp below
# tests/<folder> (and its sanitizer_options.cpp). CTest still lists each test on its own (and runs it in a process of its own), so a
# test passes and fails alone; a program per library rather than per file links each library's suites
# once instead of once per file.
function(pelora_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # The sanitizers' defaults (leak suppressions, allocation caps) hold for the whole program.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/sanitizer_options.cpp)
    list(APPEND tests ${CMAKE_CURRENT_SOURCE_DIR}/sanitizer_options.cpp)
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${tests})
  pelora_unity_groups(${target} FILES ${tests} ALONE ${ARG_ALONE})
  target_compile_options(${target} PRIVATE ${PELORA_WARNINGS} ${PELORA_SUITE_FLAGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} pelora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "PELORA_TEST=1")
endfunction()

# pelora_test_filter(out file...): "--gtest_filter=" with the suites the named files of the current
# tests folder define, for a CTest entry that runs only those suites of the folder's program under a
# wrapper of their own (an Xvfb server, a private session bus).
function(pelora_test_filter out)
  set(suites)
  foreach(file ${ARGN})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    if(NOT lines)
      message(FATAL_ERROR "pelora_test_filter: ${file} defines no suite")
    endif()
    foreach(line ${lines})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND suites "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites ":" filter)
  set(${out} "--gtest_filter=${filter}" PARENT_SCOPE)
endfunction()

# pelora_bench(name DEPS ...): bench/<name>.cpp as a program that prints its figures.
function(pelora_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${PELORA_WARNINGS} ${PELORA_SUITE_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
