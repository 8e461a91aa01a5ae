# The core's layers. A layer is a folder of src/ holding one static library,
# vorna_<folder>, that links only the layers below it. A file of a layer includes
# headers of its own layer and of the layers it links (directly or through those),
# never of a layer above it or beside it; the fronts include only what their target
# links. The ctest `layering` holds every `#include "layer/..."` to that.

# vorna_layer(SOURCES <file>... [USES <layer>...])
# Defines the layer of the calling folder: its library built from SOURCES with the
# project's warnings, publicly linking the layers named (by folder) in USES.
function(vorna_layer)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "SOURCES;USES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "vorna_layer(SOURCES <file>... [USES <layer>...]), given: ${ARGV}")
  endif()
  get_filename_component(name "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  add_library(vorna_${name} STATIC ${arg_SOURCES})
  target_compile_options(vorna_${name} PRIVATE ${VORNA_WARNINGS})
  list(TRANSFORM arg_USES PREPEND vorna_ OUTPUT_VARIABLE uses)
  target_link_libraries(vorna_${name} PUBLIC ${uses})
  set_property(GLOBAL APPEND PROPERTY VORNA_LAYERS ${name})
endfunction()

# The layers that `target` links, directly or through other targets, by folder name.
function(vorna_reached_layers target out)
  get_property(layers GLOBAL PROPERTY VORNA_LAYERS)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libraries ${current} ${property})
      foreach(library IN LISTS libraries)
        if(library MATCHES "^vorna_" AND TARGET ${library} AND NOT library IN_LIST seen)
          list(APPEND seen ${library})
          list(APPEND todo ${library})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(reached "")
  foreach(library IN LISTS seen)
    string(REGEX REPLACE "^vorna_" "" name ${library})
    if(name IN_LIST layers)
      list(APPEND reached ${name})
    endif()
  endforeach()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# vorna_write_layer_map(<file> [FRONTS <folder> <target>...])
# Writes what the layering check reads: every layer's folder (src/<layer>) with the
# layers it reaches, then each front's folder with the layers its target reaches.
# Call it once every target is defined.
function(vorna_write_layer_map file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FRONTS")
  get_property(layers GLOBAL PROPERTY VORNA_LAYERS)
  set(map "# Written by vorna_write_layer_map (cmake/layers.cmake); read by cmake/check_layering.cmake.\n")
  string(APPEND map "set(VORNA_LAYERS \"${layers}\")\n")
  set(count 0)
  foreach(layer IN LISTS layers)
    math(EXPR count "${count} + 1")
    vorna_reached_layers(vorna_${layer} reached)
    string(APPEND map "set(VORNA_UNIT_${count}_DIR \"src/${layer}\")\n"
                      "set(VORNA_UNIT_${count}_LAYER \"${layer}\")\n"
                      "set(VORNA_UNIT_${count}_REACH \"${reached}\")\n"
                      "set(VORNA_REACH_${layer} \"${reached}\")\n")
  endforeach()
  while(arg_FRONTS)
    list(POP_FRONT arg_FRONTS folder target)
    math(EXPR count "${count} + 1")
    vorna_reached_layers(${target} reached)
    string(APPEND map "set(VORNA_UNIT_${count}_DIR \"${folder}\")\n"
                      "set(VORNA_UNIT_${count}_LAYER \"\")\n"
                      "set(VORNA_UNIT_${count}_REACH \"${reached}\")\n")
  endwhile()
  string(APPEND map "set(VORNA_UNIT_COUNT ${count})\n")
  file(WRITE ${file} "${map}")
endfunction()
