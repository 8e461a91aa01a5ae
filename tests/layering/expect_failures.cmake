# Runs the layering check on the small tree beside this file, made to break the
# rules in each way the check knows, and expects exactly those failures.
#   cmake -DCHECKER=<check_layering.cmake> -DFIXTURE=<this folder> -P expect_failures.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -DMAP=${FIXTURE}/map.cmake -P ${CHECKER}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the layering:\n${report}")
endif()
set(expected
  "src/stray: a folder of src/ that is not a layer (vorna_layer)"
  "src/low/low.cpp: includes \"high/high.hpp\", a layer above low"
  "src/side/side.cpp: includes \"high/high.hpp\", a layer beside side, which side does not link"
  "the layering is broken (3):")
foreach(line IN LISTS expected)
  string(FIND "${report}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${line}' in:\n${report}")
  endif()
endforeach()
foreach(allowed "low/low.hpp\"," "side.hpp")
  string(FIND "${report}" "${allowed}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "an allowed include was reported (${allowed}):\n${report}")
  endif()
endforeach()
message(STATUS "the layering check refused all three breaks")
