# Builds the host program HOST with CXX and the flags that pkg-config gives for gymbrel from the
# install staged in STAGE, then runs it.
#   cmake -DSTAGE=... -DLIBDIR=lib -DPKG_CONFIG=pkg-config -DCXX=g++ -DCXX_FLAGS=...
#         -DHOST=host.cpp -DWORK_DIR=... -DVERSION=1.0.0 -P pkgconfig_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${PKG_CONFIG}")
  message(FATAL_ERROR "pkg-config not found (Debian package pkgconf)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{PKG_CONFIG_PATH} ${STAGE}/${LIBDIR}/pkgconfig)
# Only the stage may answer, not a gymbrel installed on this machine.
set(ENV{PKG_CONFIG_LIBDIR} ${STAGE}/${LIBDIR}/pkgconfig)

function(query)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGV} gymbrel RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGV} gymbrel: status ${rc}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

query(--modversion)
if(NOT out STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version '${out}', the project has ${VERSION}")
endif()
query(--cflags --libs)
message(STATUS "pkg-config --cflags --libs gymbrel: ${out}")
separate_arguments(pc_flags UNIX_COMMAND "${out}")
# The directories must lie in the stage, wherever it is; ${pcfiledir} leaves them unresolved.
file(REAL_PATH ${STAGE} stage_real)
set(resolved)
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-([IL])(.+)$")
    file(REAL_PATH ${CMAKE_MATCH_2} dir)
    set(flag -${CMAKE_MATCH_1}${dir})
  endif()
  list(APPEND resolved ${flag})
endforeach()
foreach(flag "-I${stage_real}/include" "-L${stage_real}/${LIBDIR}" "-lgymbrel" "-pthread")
  if(NOT flag IN_LIST resolved)
    message(FATAL_ERROR "pkg-config flags '${out}' lack ${flag}")
  endif()
endforeach()

separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(COMMAND ${CXX} -std=c++20 ${cxx_flags} ${HOST} ${pc_flags} -o ${WORK_DIR}/host
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the host failed:\n${out}")
endif()
execute_process(COMMAND ${WORK_DIR}/host RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host failed (status ${rc}):\n${out}")
endif()
