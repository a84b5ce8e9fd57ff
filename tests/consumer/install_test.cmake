# The installed library, used from outside: installs the build tree into a fresh prefix, builds
# the consumer program against it twice (find_package, and a plain compile with pkg-config's
# flags), and checks with both that packages of every format, made by kvpack and by the
# builders, read back as the files they were made from.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DKVPACK=... -DEXAMPLE=...
#       -DCXX=... -DGENERATOR=... -DMAKE_PROGRAM=... -P install_test.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/kvpak/kvpak.h include/kvpak/factories.h include/kvpak/platform/utf16.h lib/cmake/kvpak/kvpakConfig.cmake
                  lib/pkgconfig/kvpak.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The consumer, built twice side by side: with find_package(kvpak), and by a plain compile with
# the flags pkg-config gives for kvpak.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
set(cmake_consumer ${WORK_DIR}/build/consumer)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run("pkg-config" pkg-config --cflags --libs kvpak)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_consumer ${WORK_DIR}/consumer-pc)
# Two commands of one execute_process run at the same time (as a pipe; neither reads its input).
execute_process(COMMAND ${CXX} -std=c++20 ${SOURCE_DIR}/tests/consumer/consumer.cpp ${pc_flags} -o ${pc_consumer}
                COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build
                RESULTS_VARIABLE statuses OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "building the consumer failed (pkg-config compile; find_package build: ${statuses}):\n"
                      "${pc_flags}\n${out}\n${err}")
endif()

# The packages: pak2 by kvpack, all three formats by the installed builders.
set(tree ${WORK_DIR}/tree)
run("making the files" ${cmake_consumer} make-tree ${tree})
run("kvpack" ${KVPACK} ${tree} ${WORK_DIR}/kvpack.dat)
set(packages ${WORK_DIR}/kvpack.dat 2)
foreach(format 0 1 2)
  run("building pak${format}" ${cmake_consumer} build ${format} ${tree} ${WORK_DIR}/pak${format}.dat)
  list(APPEND packages ${WORK_DIR}/pak${format}.dat ${format})
endforeach()

set(rest ${packages})
while(rest)
  list(POP_FRONT rest package format)
  run("checking ${package}" ${cmake_consumer} check ${package} ${tree} ${format})
  message(STATUS "${run_output}")
endwhile()
# The same program linked by pkg-config's flags works as well.
run("checking with the pkg-config build" ${pc_consumer} check ${WORK_DIR}/pak1.dat ${tree} 1)

# The example lists a package and prints the entry it is asked for.
run("the example" ${EXAMPLE} ${WORK_DIR}/pak2.dat UPPER/case.txt)
if(NOT run_output MATCHES "format: kv pak2" OR NOT run_output MATCHES "UPPER\\\\Case\\.TXT"
   OR NOT run_output MATCHES "\\(4 bytes\\):\ncase$")
  message(FATAL_ERROR "unexpected output of the example:\n${run_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
