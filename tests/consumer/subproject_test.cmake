# kvpak taken in by another project with FetchContent (subproject/): the parent's build makes the
# libraries and its own program and nothing else of kvpak (no programs, tests or examples), with
# the finders of every dependency but zlib and the thread library disabled; the program reads a
# package that kvpack made; the parent's `cmake --install` installs only the parent's program,
# and, with -DKVPAK_INSTALL=ON, kvpak's libraries, headers and CMake package beside it. With
# -DKVPAK_BUILD_PROGRAMS=ON the parent packs a folder with kvpak_add_package and the kvpak
# program built from the tree it took in: the first build packs, without a warning, the bytes
# the KVPAK program packs; the next does nothing; a file added makes the next pack again.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DKVPACK=... -DKVPAK=... -DCXX=... -DGENERATOR=...
#       -DMAKE_PROGRAM=... -P subproject_test.cmake

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/internal_probe.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/tree/sub)
file(WRITE ${WORK_DIR}/tree/sub/Hello.txt "hello from kvpack\n")
run("kvpack" ${KVPACK} ${WORK_DIR}/tree ${WORK_DIR}/tree.dat)

set(build ${WORK_DIR}/build)
set(disabled)
foreach(package GTest CLI11 nlohmann_json Python3 PkgConfig benchmark Doxygen)
  list(APPEND disabled -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()
run("configuring the parent project" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${build}
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DKVPAK_SOURCE_DIR=${SOURCE_DIR} -DFETCHCONTENT_FULLY_DISCONNECTED=ON ${disabled})
run("building the parent project" ${CMAKE_COMMAND} --build ${build})
# What was linked: kvpak's two libraries and the parent's program, nothing more.
string(REGEX MATCHALL "Linking [A-Z]+ [a-z ]+ [^\n]+" links "${run_output}")
set(linked)
foreach(link IN LISTS links)
  string(REGEX REPLACE ".*[ /]([^ /]+)$" "\\1" name "${link}")
  list(APPEND linked ${name})
endforeach()
list(SORT linked)
if(NOT linked MATCHES "^libkvpak\\.a;libkvpak_c\\.so[.0-9]*;parent$")
  message(FATAL_ERROR "the parent's build linked ${linked}, not libkvpak.a, libkvpak_c.so and parent:\n${run_output}")
endif()
string(REGEX MATCH "\\[[0-9]+/([0-9]+)\\]" steps "${run_output}")
message(STATUS "the parent's build: ${CMAKE_MATCH_1} steps, linking ${linked}")

expect_internals_hidden("kvpak taken in as a subproject" ${build})

run("the parent's program" ${build}/parent ${WORK_DIR}/tree.dat SUB/hello.txt)
if(NOT run_output STREQUAL "hello from kvpack\n")
  message(FATAL_ERROR "the parent's program printed '${run_output}'")
endif()

# Installed by the parent: its own program alone, unless it asks for kvpak too.
set(prefix ${WORK_DIR}/prefix)
run("the parent's cmake --install" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
if(NOT installed STREQUAL "bin/parent")
  message(FATAL_ERROR "the parent's install holds ${installed}, not bin/parent alone")
endif()
run("the installed program" ${prefix}/bin/parent ${WORK_DIR}/tree.dat sub/hello.txt)

set(prefix ${WORK_DIR}/prefix-with-kvpak)
run("configuring the parent project with KVPAK_INSTALL" ${CMAKE_COMMAND} ${build} -DKVPAK_INSTALL=ON)
run("building the parent project with KVPAK_INSTALL" ${CMAKE_COMMAND} --build ${build})
run("the parent's cmake --install with KVPAK_INSTALL" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
foreach(expected bin/parent include/kvpak/kvpak.h include/kvpak/kvpak_c.h include/kvpak/version.h lib/libkvpak.a
                 lib/libkvpak_c.so lib/cmake/kvpak/kvpakConfig.cmake lib/pkgconfig/kvpak.pc lib/pkgconfig/kvpak_c.pc)
  if(NOT EXISTS ${prefix}/${expected})
    message(FATAL_ERROR "the parent's install with KVPAK_INSTALL=ON lacks ${expected}")
  endif()
endforeach()
foreach(absent bin/kvpack bin/kvpak share/man)
  if(EXISTS ${prefix}/${absent})
    message(FATAL_ERROR "the parent's install with KVPAK_INSTALL=ON holds ${absent}")
  endif()
endforeach()

# kvpak_add_package with the subproject's own kvpak. Only the package's target is built: the
# kvpak program and what it needs, not kvpak's other programs.
set(assets ${WORK_DIR}/assets)
file(WRITE ${assets}/maps/start.map "start")
file(WRITE ${assets}/text/Hello.txt "hello")
set(enabled)
foreach(package CLI11 nlohmann_json PkgConfig)
  list(APPEND enabled -DCMAKE_DISABLE_FIND_PACKAGE_${package}=OFF)
endforeach()
run("configuring the parent project with KVPAK_BUILD_PROGRAMS" ${CMAKE_COMMAND} ${build} -DKVPAK_INSTALL=OFF
    -DKVPAK_BUILD_PROGRAMS=ON -DPARENT_ASSETS=${assets} ${enabled})
# pack(WHAT PACKS): builds the package's target; fails unless it packed (PACKS true), without a
# word on stderr and giving the bytes of a fresh pack, or did nothing at all (PACKS false).
function(pack what packs)
  run("the build of parent_data after ${what}" ${CMAKE_COMMAND} --build ${build} --target parent_data)
  set(said "${run_output}${run_error}")
  if(packs)
    if(NOT said MATCHES "Packing")
      message(FATAL_ERROR "the build after ${what} did not pack:\n${said}")
    endif()
    if(said MATCHES "(^|\n)kvpak: ")
      message(FATAL_ERROR "packing after ${what}, kvpak had more to say:\n${said}")
    endif()
    run("a fresh pack" ${KVPAK} pack ${assets} -o ${WORK_DIR}/fresh.dat --quiet)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${build}/assets.dat ${WORK_DIR}/fresh.dat
                    RESULT_VARIABLE different)
    if(different)
      message(FATAL_ERROR "the package built after ${what} is not the one kvpak pack writes")
    endif()
  elseif(said MATCHES "Packing")
    message(FATAL_ERROR "the build after ${what} packed again:\n${said}")
  endif()
endfunction()
pack("configuring" TRUE)
pack("the first build" FALSE)
file(WRITE ${assets}/text/new.txt "new")
pack("adding a file" TRUE)
pack("the repack" FALSE)
if(GENERATOR STREQUAL "Ninja")
  run("ninja -n parent_data" ${MAKE_PROGRAM} -C ${build} -n parent_data)
  if(NOT run_output MATCHES "no work to do")
    message(FATAL_ERROR "after the repack, ninja -n still sees work:\n${run_output}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
