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

# pelora_tests(folder DEPS ...): one test program per *_test.cpp below tests/<folder>,
# so a suite builds and runs on its own.
function(pelora_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${PELORA_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} pelora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "PELORA_TEST=1")
  endforeach()
endfunction()

# pelora_bench(name DEPS ...): bench/<name>.cpp as a program that prints its figures.
function(pelora_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${PELORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
