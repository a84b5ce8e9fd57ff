# The Debian package: `cpack -G DEB` in the build folder makes it; unpacked into a scratch root
# with dpkg, it holds both programs, their man pages and completions, and the installed kvpak
# reports the project's version.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -P deb_test.cmake

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
find_program(DPKG dpkg)
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG OR NOT DPKG_DEB)
  message("SKIPPED: dpkg is not installed, so no Debian package can be made or unpacked")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cpack" ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB debs ${WORK_DIR}/kvpak_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages named kvpak_*.deb: ${debs}")
endif()
get_filename_component(deb_name ${debs} NAME)
if(NOT deb_name MATCHES "^kvpak_${VERSION}_[a-z0-9]+\\.deb$")
  message(FATAL_ERROR "unexpected package file name ${deb_name} for version ${VERSION}")
endif()

run("reading the control fields" ${DPKG_DEB} --field ${debs} Package Version Depends)
if(NOT run_output MATCHES "Package: kvpak\nVersion: ${VERSION}\nDepends: [^\n]*zlib1g")
  message(FATAL_ERROR "unexpected control fields:\n${run_output}")
endif()

string(REGEX MATCH "Depends: [^\n]*" depends "${run_output}")
string(REPLACE "Depends: " "" depends "${depends}")
string(REPLACE ", " ";" depends "${depends}")

set(root ${WORK_DIR}/root)
run("dpkg -x" ${DPKG} -x ${debs} ${root})
# Every shared library the programs load comes from a package that the package depends on.
foreach(program kvpak kvpack)
  run("ldd ${program}" ldd ${root}/usr/bin/${program})
  string(REGEX MATCHALL "=> (/[^ ]+)" loaded "${run_output}")
  foreach(library ${loaded})
    string(REGEX REPLACE "^=> " "" library "${library}")
    # The package database may know the library by its path below /usr.
    execute_process(COMMAND ${DPKG} -S ${library} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      execute_process(COMMAND ${DPKG} -S /usr${library} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    endif()
    if(NOT status EQUAL 0)
      continue()  # a library of no package, which no dependency can name
    endif()
    string(REGEX REPLACE "[:,].*" "" owner "${owner}")
    if(owner MATCHES "^lib(asan|ubsan|tsan)[0-9]+$")
      continue()  # the runtime of a sanitizer build, which is not a build to ship
    endif()
    if(NOT owner IN_LIST depends)
      message(FATAL_ERROR "${program} loads ${library} of ${owner}, which the package does not depend on (${depends})")
    endif()
  endforeach()
endforeach()
foreach(installed usr/bin/kvpak usr/bin/kvpack usr/share/man/man1/kvpak.1 usr/share/man/man1/kvpack.1
                  usr/share/bash-completion/completions/kvpak usr/share/bash-completion/completions/kvpack
                  usr/share/zsh/vendor-completions/_kvpak usr/share/doc/kvpak/LICENSE
                  usr/include/kvpak/kvpak.h usr/include/kvpak/version.h usr/lib/pkgconfig/kvpak.pc)
  if(NOT EXISTS ${root}/${installed})
    file(GLOB_RECURSE present RELATIVE ${root} ${root}/*)
    message(FATAL_ERROR "not in the package: ${installed}\nit holds:\n${present}")
  endif()
endforeach()

run("the installed kvpak --version" ${root}/usr/bin/kvpak --version)
if(NOT run_output STREQUAL "kvpak ${VERSION}\n")
  message(FATAL_ERROR "the installed kvpak --version printed '${run_output}', not 'kvpak ${VERSION}'")
endif()
# The installed kvpack packs, and the installed kvpak reads what it packed.
file(WRITE ${WORK_DIR}/src/a.txt "abc")
run("the installed kvpack" ${root}/usr/bin/kvpack ${WORK_DIR}/src ${WORK_DIR}/src.dat)
run("the installed kvpak verify" ${root}/usr/bin/kvpak verify ${WORK_DIR}/src.dat)
message(STATUS "${deb_name}: ${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})
