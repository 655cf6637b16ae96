# Builds the Debian package from a Release tree of the sources, checks its control fields,
# extracts it, runs the programs from the extracted tree (the checks in checks.cmake) and runs
# lintian on it, failing on any error.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCPACK=cpack -DDPKG_DEB=dpkg-deb -DLINTIAN=lintian
#         -DVERSION=1.0.0 -P deb_test.cmake
cmake_minimum_required(VERSION 3.25)

# The tools come from Debian packages: cmake, dpkg (dpkg-deb), dpkg-dev (dpkg-shlibdeps, which
# cpack runs for Depends) and lintian.
foreach(tool IN ITEMS CPACK DPKG_DEB LINTIAN)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found: install the Debian packages in .ci/run")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGV " " shown)
    message(FATAL_ERROR "${shown}: status ${rc}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The Release tree is kept between runs, so that a run rebuilds only what changed; the package
# and everything made from it are new each time.
set(build ${WORK_DIR}/build)
set(out_dir ${WORK_DIR}/out)
set(root ${WORK_DIR}/root)
set(run_dir ${WORK_DIR}/run)
file(REMOVE_RECURSE ${out_dir} ${root} ${run_dir})
file(MAKE_DIRECTORY ${run_dir})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset release -B ${build})
run(${CMAKE_COMMAND} --build ${build} --parallel 4)
run(${CPACK} -G DEB -B ${out_dir} --config ${build}/CPackConfig.cmake)
file(GLOB deb ${out_dir}/*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${out_dir}, found: ${deb}")
endif()
message(STATUS "package: ${deb}")

# Control fields: the version, and Depends computed by dpkg-shlibdeps.
run(${DPKG_DEB} --field ${deb} Package Version Section Maintainer Depends)
message(STATUS "control fields:\n${out}")
foreach(field "Package: ordered-data" "Version: ${VERSION}-1" "Depends: .*libc6" "Depends: .*libstdc")
  if(NOT out MATCHES "${field}")
    message(FATAL_ERROR "control field ${field} missing:\n${out}")
  endif()
endforeach()

run(${DPKG_DEB} -x ${deb} ${root})

# Every program comes with its manual page.
file(GLOB programs RELATIVE ${root}/usr/bin ${root}/usr/bin/*)
foreach(program IN LISTS programs)
  if(NOT EXISTS ${root}/usr/share/man/man1/${program}.1.gz)
    message(FATAL_ERROR "the package holds usr/bin/${program} but not its manual page")
  endif()
endforeach()

# package_check(PROGRAM [ARGS...] [INPUT text] [EXPECT regex] [STATUS code]): runs PROGRAM from
# the extracted /usr/bin in the run folder, with INPUT on standard input; fails unless it exits
# with STATUS (0 by default) and its standard output matches EXPECT.
function(package_check program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;EXPECT;STATUS" "ARGS")
  if(NOT DEFINED arg_STATUS)
    set(arg_STATUS 0)
  endif()
  file(WRITE ${WORK_DIR}/input "${arg_INPUT}")
  execute_process(COMMAND ${root}/usr/bin/${program} ${arg_ARGS}
                  WORKING_DIRECTORY ${run_dir} INPUT_FILE ${WORK_DIR}/input TIMEOUT 30
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(shown "${program} ${arg_ARGS}")
  if(NOT rc STREQUAL arg_STATUS)
    message(FATAL_ERROR "${shown}: status ${rc}, expected ${arg_STATUS}\n${out}\n${err}")
  endif()
  if(DEFINED arg_EXPECT AND NOT out MATCHES "${arg_EXPECT}")
    message(FATAL_ERROR "${shown}: output does not match '${arg_EXPECT}':\n${out}\n${err}")
  endif()
  message(STATUS "ok: ${shown}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

# lintian prints one line per finding; E: lines are errors, the rest are shown for review.
execute_process(COMMAND ${LINTIAN} --display-info ${deb} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message(STATUS "lintian:\n${out}")
if(out MATCHES "(^|\n)E: " OR NOT rc MATCHES "^[01]$")
  message(FATAL_ERROR "lintian reports errors (status ${rc}):\n${out}\n${err}")
endif()
