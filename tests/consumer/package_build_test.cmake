# kvpak_add_package in real builds, with Ninja and with Unix Makefiles: installs the build tree
# into a fresh prefix, configures package_build/ against it, and after each change to the
# assets checks that the next build packs exactly once, without a word from kvpak, giving the
# bytes of a fresh `kvpak pack`, and that the build after it does nothing.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DNINJA=... -DMAKE=...
#       -P package_build_test.cmake

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(kvpak ${prefix}/bin/kvpak)

# build(WHAT PACKS): builds; fails unless the package was made (PACKS true), equal to a fresh
# pack of the assets, or nothing at all was done (PACKS false).
function(build what packs)
  run("the build after ${what}" ${CMAKE_COMMAND} --build ${build_dir})
  if(run_output MATCHES "Packing")
    set(packed TRUE)
  else()
    set(packed FALSE)
  endif()
  if(packs AND NOT packed)
    message(FATAL_ERROR "${generator}: the build after ${what} did not pack:\n${run_output}")
  elseif(packed AND NOT packs)
    message(FATAL_ERROR "${generator}: the build after ${what} packed again:\n${run_output}")
  endif()
  if(packs AND "${run_output}${run_error}" MATCHES "(^|\n)kvpak: ")
    message(FATAL_ERROR "${generator}: packing after ${what}, kvpak had more to say (REUSE's first build has "
                        "nothing to reuse, and nothing to warn about):\n${run_output}${run_error}")
  endif()
  if(packs)
    run("a fresh pack" ${kvpak} pack ${assets} -o ${WORK_DIR}/fresh.dat --exclude "**/*.psd" --quiet)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${build_dir}/assets.dat ${WORK_DIR}/fresh.dat
                    RESULT_VARIABLE different)
    if(different)
      message(FATAL_ERROR "${generator}: the package built after ${what} is not the one kvpak pack writes")
    endif()
  elseif(generator STREQUAL "Ninja")
    run("ninja -n" ${NINJA} -C ${build_dir} -n)
    if(NOT run_output MATCHES "no work to do")
      message(FATAL_ERROR "Ninja: after ${what}, ninja -n still sees work:\n${run_output}")
    endif()
  endif()
endfunction()

foreach(generator "Ninja" "Unix Makefiles")
  string(REPLACE " " "" name "${generator}")
  set(assets ${WORK_DIR}/assets-${name})
  set(build_dir ${WORK_DIR}/build-${name})
  file(WRITE ${assets}/a/x.txt "x")
  file(WRITE ${assets}/a/y.png "y")
  file(WRITE ${assets}/a/art.psd "left out")
  file(WRITE ${assets}/b/z.txt "z")
  if(generator STREQUAL "Ninja")
    set(program ${NINJA})
  else()
    set(program ${MAKE})
  endif()
  run("configuring with ${generator}" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/package_build -B ${build_dir}
      -G ${generator} -DCMAKE_MAKE_PROGRAM=${program} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DASSETS=${assets})

  build("configuring" TRUE)
  build("the first build" FALSE)
  file(WRITE ${assets}/a/x.txt "x, changed")
  build("changing a file's bytes" TRUE)
  build("the repack" FALSE)
  file(WRITE ${assets}/a/art.psd "still left out")
  build("changing a file left out" FALSE)
  file(WRITE ${assets}/b/new.txt "new")
  build("adding a file" TRUE)
  build("the repack" FALSE)
  file(REMOVE ${assets}/b/z.txt)
  build("removing a file" TRUE)
  build("the repack" FALSE)
  build("a build that did nothing" FALSE)
  file(RENAME ${assets}/a ${assets}/c)
  build("renaming a folder" TRUE)
  build("the repack" FALSE)
  build("a build that did nothing" FALSE)
endforeach()
