# Takes the window's libraries out of the tool program's list of libraries loaded at its start (the
# program opens them itself once its management endpoint is written), then checks that the program
# still loads: every symbol it takes from them must be a lazily bound call, never data or an address
# the loader has to fill in before main. A library the link did not list (the suites' build reaches
# them through the shell library) is left alone.
#
#   cmake -DPROGRAM=<file> -DLIBS=<soname,...> -DPATCHELF=<patchelf> -P DeferWindowLibraries.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM LIBS PATCHELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "DeferWindowLibraries.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND ${PATCHELF} --print-needed ${PROGRAM} OUTPUT_VARIABLE needed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "patchelf --print-needed ${PROGRAM} failed")
endif()
string(REPLACE "\n" ";" needed "${needed}")
string(REPLACE "," ";" libs "${LIBS}")
foreach(lib ${libs})
  if(lib IN_LIST needed)
    execute_process(COMMAND ${PATCHELF} --remove-needed ${lib} ${PROGRAM} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "patchelf --remove-needed ${lib} ${PROGRAM} failed")
    endif()
  endif()
endforeach()

# ldd -d makes the loader do what it does before main (data relocations, lazy calls left unbound).
execute_process(COMMAND ldd -d ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "undefined symbol|not found|Inconsistency")
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${PROGRAM} would not load without its window libraries:\n${out}${err}")
endif()
