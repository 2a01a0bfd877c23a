# Under the sanitizers the test programs reach the engine through its shared
# library: a program that carries a copy of its own (the library made without
# the archive's members, or put on the link line after the archive) passes
# every test and takes its 290 MB again. This check fails on the first
# program that defines an engine function itself.
# Run as: cmake -DNM=<nm> -DPROGRAMS=<file naming one program a line> -P check_shared_engine.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${PROGRAMS} programs)
if(NOT programs)
  message(FATAL_ERROR "no test programs named in ${PROGRAMS}")
endif()
set(failures "")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${NM} --defined-only --extern-only ${program}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${program}: nm failed (${rc})")
    continue()
  endif()
  # Strong text symbols of the engine's image-processing namespace (VQ::IP):
  # the tests' own instantiations of its inline templates are weak.
  string(REGEX MATCH "[0-9a-f]+ T _ZN2VQ2IP[^\n]*" hit "${symbols}")
  if(hit)
    list(APPEND failures "${program}: ${hit}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Test programs that carry the engine themselves:\n${text}")
endif()
list(LENGTH programs count)
message(STATUS "${count} test programs reach the engine through its shared library")
