# Configures the project without the first-use trampolines and checks that the
# optional libraries are then linked normally into the command:
#   - with VORNA_LAZY_LIBS=OFF on this machine;
#   - for an aarch64 target, where the trampolines are never generated.
# Run by ctest (lazy_libs_fallback):
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DCC=... -P check_lazy_fallback.cmake

set(libraries libcurl libssl libcrypto libgumbo libcrypt libisofs libssh)

function(check_case name)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: configuring failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "Optional libraries: linked normally")
    message(FATAL_ERROR "${name}: the configuration did not choose the ordinary link:\n${out}")
  endif()
  file(READ ${dir}/build.ninja ninja)
  if(ninja MATCHES "lazy_stubs\\.S")
    message(FATAL_ERROR "${name}: trampolines are still generated")
  endif()
  # The command's link line, up to the next build statement.
  string(FIND "${ninja}" "\nbuild vorna:" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}: no link step for vorna")
  endif()
  string(SUBSTRING "${ninja}" ${at} -1 tail)
  string(REGEX MATCH "LINK_LIBRARIES = [^\n]*" link "${tail}")
  foreach(lib IN LISTS libraries)
    if(NOT link MATCHES "/${lib}\\.so|-l${lib}( |$)|/${lib}\\.a")
      string(REGEX REPLACE "^lib" "" short ${lib})
      if(NOT link MATCHES "-l${short}( |$)")
        message(FATAL_ERROR "${name}: vorna is not linked with ${lib}:\n${link}")
      endif()
    endif()
  endforeach()
  message(STATUS "${name}: configured, libraries linked normally")
endfunction()

check_case(off -DVORNA_LAZY_LIBS=OFF)
check_case(aarch64 -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64)
file(REMOVE_RECURSE ${WORK_DIR})
