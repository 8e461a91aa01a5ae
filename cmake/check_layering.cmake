# Holds every `#include "<layer>/..."` of the layers and fronts to the link lists:
# a file may include headers of its own layer and of the layers its target links
# (directly or through those); a layer above it or beside it is a failure. Every
# folder of src/ must be a layer, so that none escapes the check.
# Run by ctest (layering):
#   cmake -DSOURCE_DIR=<source tree> -DMAP=<map written by vorna_write_layer_map> -P check_layering.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "no layer map at '${MAP}'")
endif()
include(${MAP})

set(failures "")

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST VORNA_LAYERS)
    list(APPEND failures "src/${folder}: a folder of src/ that is not a layer (vorna_layer)")
  endif()
endforeach()

set(checked 0)
foreach(n RANGE 1 ${VORNA_UNIT_COUNT})
  set(dir ${VORNA_UNIT_${n}_DIR})
  set(self "${VORNA_UNIT_${n}_LAYER}")
  set(reach "${VORNA_UNIT_${n}_REACH}")
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.hpp ${SOURCE_DIR}/${dir}/*.c ${SOURCE_DIR}/${dir}/*.h)
  if(NOT files)
    list(APPEND failures "${dir}: no sources found")
  endif()
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "^([^/]+)/")
        continue()
      endif()
      set(layer ${CMAKE_MATCH_1})
      if(NOT layer IN_LIST VORNA_LAYERS OR layer STREQUAL self OR layer IN_LIST reach)
        continue()
      endif()
      if(self AND self IN_LIST VORNA_REACH_${layer})
        set(where "a layer above ${self}")
      elseif(self)
        set(where "a layer beside ${self}, which ${self} does not link")
      else()
        set(where "a layer its target does not link")
      endif()
      list(APPEND failures "${file}: includes \"${header}\", ${where}")
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(LENGTH failures n)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the layering is broken (${n}):\n  ${text}\n"
    "A layer may include only its own headers and those of the layers it links (vorna_layer USES).")
endif()
message(STATUS "layering: ${checked} files include only what their layer links")
