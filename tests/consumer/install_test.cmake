# The install, used from outside as the README tells: installs the build tree into a fresh
# prefix; checks that the installed programs run and report the project's version; builds the
# consumer program against the library twice (find_package, and a plain compile with
# pkg-config's flags) and checks with both that packages of every format, made by kvpack and by
# the builders, read back as the files they were made from; builds examples/ on its own; and
# does the same with the shared library of a build configured with -DBUILD_SHARED_LIBS=ON,
# checking that it exports the public API and nothing else.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DKVPACK=... -DVERSION=...
#       -DCXX=... -DGENERATOR=... -DMAKE_PROGRAM=... -DNM=... -DOBJDUMP=... -P install_test.cmake

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/internal_probe.cmake)

# defined_symbols(OUT NM-OPTION... LIBRARY): the symbols LIBRARY defines (demangled with -C).
function(defined_symbols out)
  run("listing the symbols of ${ARGN}" ${NM} --defined-only ${ARGN})
  string(REPLACE "\n" ";" lines "${run_output}")
  set(symbols)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
      list(APPEND symbols "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES symbols)
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

# outermost_scope(OUT SYMBOL): the namespace a mangled SYMBOL lies in, or at global scope its own
# name (for a C name or a variable, the whole symbol). Type information, vtables, guard
# variables, thunks, local statics and AddressSanitizer's indicators of globals count as the
# entity they belong to.
function(outermost_scope out symbol)
  string(REGEX REPLACE "^__odr_asan[.]" "" s "${symbol}")
  string(REGEX REPLACE "^_Z(T[IVSTC]|GV|Th?n?[0-9]*_|Tv[n0-9_]*_)" "_Z" s "${s}")
  string(REGEX REPLACE "^_ZZ" "_Z" s "${s}")
  string(REGEX REPLACE "^_ZN[rVKRO]*" "_Z" s "${s}")
  if(s MATCHES "^_ZS[tabsiod]")
    set(scope std)
  elseif(s MATCHES "^_Z([0-9]+)(.*)")
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 ${CMAKE_MATCH_1} scope)
  elseif(s MATCHES "^_Z(nw|na|dl|da)")
    set(scope "operator new")
  else()
    set(scope "${s}")
  endif()
  set(${out} "${scope}" PARENT_SCOPE)
endfunction()

# fail_with_symbols(WHAT SYMBOL...): when any SYMBOL is given, fails the test naming WHAT and
# them, one a line.
function(fail_with_symbols what)
  if(ARGN)
    string(REPLACE ";" "\n" lines "${ARGN}")
    message(FATAL_ERROR "${what}:\n${lines}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/kvpak/kvpak.h include/kvpak/factories.h include/kvpak/kvpak_c.h
                  include/kvpak/platform/utf16.h include/kvpak/version.h lib/cmake/kvpak/kvpakConfig.cmake
                  lib/pkgconfig/kvpak.pc bin/kvpak bin/kvpack share/man/man1/kvpak.1 share/man/man1/kvpack.1
                  share/bash-completion/completions/kvpak share/zsh/vendor-completions/_kvpak)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The static library links beside a program's own names: what it defines for other objects lies
# in a namespace (kvpak; tzn::stg, ult and platform below the calling-order interface), apart
# from that interface's own names (file_list, find_factory, the three magics, the classes of the
# factories and packages) and the C API.
defined_symbols(symbols -g ${prefix}/lib/libkvpak.a)
set(strays)
foreach(symbol IN LISTS symbols)
  outermost_scope(scope "${symbol}")
  if(NOT scope MATCHES "^(kvpak|tzn|ult|platform|std|__gnu_cxx|operator new|file_list|find_factory|pak[012]_magic|format_magic|pak_factory|IKvFilePackage|KvFilePackage|entry_info)$"
     AND NOT scope MATCHES "^(kvpak_|DW\\.ref\\.)")
    list(APPEND strays "${symbol}")
  endif()
endforeach()
if(strays)
  run("demangling" c++filt ${strays})
  string(REGEX REPLACE "\n$" "" strays "${run_output}")
  string(REPLACE "\n" ";" strays "${strays}")
endif()
fail_with_symbols("the static library defines names outside its namespaces" ${strays})

# The one version, everywhere it is told.
run("the installed kvpak --version" ${prefix}/bin/kvpak --version)
if(NOT run_output STREQUAL "kvpak ${VERSION}\n")
  message(FATAL_ERROR "the installed kvpak --version printed '${run_output}', not 'kvpak ${VERSION}'")
endif()
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
file(READ ${prefix}/include/kvpak/version.h version_h)
if(NOT version_h MATCHES "KVPAK_VERSION_MAJOR ${major}[ \n]" OR NOT version_h MATCHES "KVPAK_VERSION_MINOR ${minor}[ \n]"
   OR NOT version_h MATCHES "KVPAK_VERSION_PATCH ${patch}[ \n]" OR NOT version_h MATCHES "KVPAK_VERSION_STRING \"${VERSION}\"")
  message(FATAL_ERROR "<kvpak/version.h> does not give ${VERSION}:\n${version_h}")
endif()

# The consumer, built twice side by side: with find_package(kvpak), and by a plain compile with
# the flags pkg-config gives for kvpak.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKVPAK_VERSION=${VERSION}
    -DKVPAK_LIBRARY_TYPE=STATIC_LIBRARY)
set(cmake_consumer ${WORK_DIR}/build/consumer)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run("pkg-config" pkg-config --modversion kvpak)
if(NOT run_output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config gives version '${run_output}', not ${VERSION}")
endif()
run("pkg-config" pkg-config --cflags --libs kvpak)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_consumer ${WORK_DIR}/consumer-pc)
# Two commands of one execute_process run at the same time (as a pipe; neither reads its input).
set(pc_api_consumer ${WORK_DIR}/api-consumer-pc)
execute_process(COMMAND ${CXX} -std=c++20 ${SOURCE_DIR}/tests/consumer/consumer.cpp ${pc_flags} -o ${pc_consumer}
                COMMAND ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/tests/consumer/api_consumer.cpp
                        ${SOURCE_DIR}/tests/consumer/own_names.cpp ${pc_flags} -o ${pc_api_consumer}
                COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build
                RESULTS_VARIABLE statuses OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT statuses STREQUAL "0;0;0")
  message(FATAL_ERROR "building the consumer failed (pkg-config compile; find_package build: ${statuses}):\n"
                      "${pc_flags}\n${out}\n${err}")
endif()

expect_internals_hidden("the installed library" ${WORK_DIR}/build)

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
  run("checking ${package} through the public API" ${WORK_DIR}/build/api_consumer ${package} ${tree})
  message(STATUS "${run_output}")
endwhile()
# The public build API (<kvpak/build.h>) from the same program: build_folder on one thread and on
# eight gives the bytes of the installed kvpak pack in every format, and kvpack's in pak2;
# package_writer reads back, and neither a cancel nor an unfinished writer leaves a trace.
file(SHA256 ${WORK_DIR}/kvpack.dat kvpack_sum)
foreach(format 0 1 2)
  run("kvpak pack --format pak${format}" ${prefix}/bin/kvpak pack -q ${tree} -o ${WORK_DIR}/pack${format}.dat
      --format pak${format})
  file(SHA256 ${WORK_DIR}/pack${format}.dat pack_sum)
  foreach(jobs 1 8)
    set(built ${WORK_DIR}/api-pak${format}-${jobs}.dat)
    run("build_folder pak${format} on ${jobs} threads" ${WORK_DIR}/build/api_consumer build ${format} ${jobs} ${tree} ${built})
    file(SHA256 ${built} built_sum)
    if(NOT built_sum STREQUAL pack_sum OR (format EQUAL 2 AND NOT built_sum STREQUAL kvpack_sum))
      message(FATAL_ERROR "build_folder pak${format} on ${jobs} threads differs from kvpak pack or kvpack")
    endif()
  endforeach()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR}/writer)
run("package_writer and cancel" ${WORK_DIR}/build/api_consumer writer ${tree} ${WORK_DIR}/writer/out.dat)

# The same program linked by pkg-config's flags works as well.
run("checking with the pkg-config build" ${pc_consumer} check ${WORK_DIR}/pak1.dat ${tree} 1)
run("checking with the pkg-config build of the public API" ${pc_api_consumer} ${WORK_DIR}/pak2.dat ${tree})

# C programs: linked with pkg-config's flags for kvpak_c (the C API's shared library) and for
# the static kvpak (--static: the C++ runtime comes along), and with CMake's kvpak::kvpak_c in a
# project that enables C alone. Each reads a package kvpack made.
find_program(CC NAMES cc gcc REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run("pkg-config kvpak_c" pkg-config --cflags --libs kvpak_c)
string(STRIP "${run_output}" c_flags)
separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
run("pkg-config --static kvpak" pkg-config --static --cflags --libs kvpak)
string(STRIP "${run_output}" c_static_flags)
separate_arguments(c_static_flags UNIX_COMMAND "${c_static_flags}")
set(c_source ${SOURCE_DIR}/tests/consumer/c_consumer.c)
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${c_source} ${c_flags} -o ${WORK_DIR}/c-shared-pc
                COMMAND ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${c_source} ${c_static_flags} -o ${WORK_DIR}/c-static-pc
                COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/c -B ${WORK_DIR}/c-build -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
                        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
                RESULTS_VARIABLE statuses OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT statuses STREQUAL "0;0;0")
  message(FATAL_ERROR "building the C program failed (kvpak_c, kvpak --static, configuring with CMake: ${statuses}):\n"
                      "${c_flags}\n${c_static_flags}\n${out}\n${err}")
endif()
run("building the C program with CMake" ${CMAKE_COMMAND} --build ${WORK_DIR}/c-build)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
# A checking build's libkvpak_c.so needs the AddressSanitizer runtime loaded before anything
# else, which a plain C program does not do itself.
run("reading the dynamic section of libkvpak_c.so" ${OBJDUMP} -p ${prefix}/lib/libkvpak_c.so)
if(run_output MATCHES "NEEDED +libasan")
  execute_process(COMMAND ${CC} -print-file-name=libasan.so OUTPUT_VARIABLE asan_runtime
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
foreach(program c-shared-pc c-static-pc c-build/c_consumer)
  run("reading the dynamic section of ${program}" ${OBJDUMP} -p ${WORK_DIR}/${program})
  if(program STREQUAL "c-static-pc" AND run_output MATCHES "NEEDED +libkvpak")
    message(FATAL_ERROR "${program}, linked with the static library, needs a shared one:\n${run_output}")
  elseif(NOT program STREQUAL "c-static-pc" AND NOT run_output MATCHES "NEEDED +libkvpak_c\\.so")
    message(FATAL_ERROR "${program} does not use libkvpak_c.so:\n${run_output}")
  endif()
  if(asan_runtime)
    set(ENV{LD_PRELOAD} ${asan_runtime})
  endif()
  run("the C program ${program}" ${WORK_DIR}/${program} ${WORK_DIR}/kvpack.dat UPPER/case.txt)
  unset(ENV{LD_PRELOAD})
  if(NOT run_output MATCHES "^[0-9]+ entries\ncase$")
    message(FATAL_ERROR "the C program ${program} printed:\n${run_output}")
  endif()
endforeach()
unset(ENV{LD_LIBRARY_PATH})

# The example lists a package and prints the entry it is asked for; examples/ builds on its own
# against the installed library, as the README says.
run("configuring examples/ on its own" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/examples
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building examples/ on its own" ${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
run("the example" ${WORK_DIR}/examples/kvpak_example ${WORK_DIR}/pak2.dat UPPER/case.txt)
if(NOT run_output MATCHES "format: kv pak2" OR NOT run_output MATCHES "UPPER\\\\Case\\.TXT"
   OR NOT run_output MATCHES "\\(4 bytes\\):\ncase$")
  message(FATAL_ERROR "unexpected output of the example:\n${run_output}")
endif()

# The examples of the public API run against the installed library; the Python one through
# ctypes and the installed C API library.
set(example_out ${WORK_DIR}/example-out)
file(MAKE_DIRECTORY ${example_out})
run("the read_package example" ${WORK_DIR}/examples/read_package ${WORK_DIR}/pak2.dat UPPER/case.txt)
if(NOT run_output MATCHES "UPPER/case.txt \\(4 bytes\\):\ncase\nstreamed: 4 bytes")
  message(FATAL_ERROR "unexpected output of read_package:\n${run_output}")
endif()
run("the build_package example" ${WORK_DIR}/examples/build_package ${tree} ${example_out}/built.dat)
if(NOT run_output MATCHES "patch: version.txt")
  message(FATAL_ERROR "unexpected output of build_package:\n${run_output}")
endif()
file(MAKE_DIRECTORY ${example_out}/loose)
file(WRITE ${example_out}/loose/a.txt "loose")
run("the file_system example" ${WORK_DIR}/examples/file_system ${WORK_DIR}/pak0.dat ${WORK_DIR}/pak2.dat
    ${example_out}/loose a.txt)
if(NOT run_output MATCHES "a.txt from .*loose:\nloose")
  message(FATAL_ERROR "unexpected output of file_system:\n${run_output}")
endif()
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
if(asan_runtime)
  set(ENV{LD_PRELOAD} ${asan_runtime})
endif()
run("the c_api example" ${WORK_DIR}/examples/c_api ${tree} ${example_out}/c.dat)
unset(ENV{LD_PRELOAD})
file(SHA256 ${example_out}/c.dat c_sum)
set(py_sum ${kvpack_sum})
# (Not with a checking build's library: Python would have to load the sanitizers' runtime first.)
if(NOT asan_runtime)
  find_program(python python3 REQUIRED)
  run("the Python example" ${python} ${SOURCE_DIR}/examples/c_api.py ${prefix}/lib/libkvpak_c.so ${tree}
      ${example_out}/py.dat)
  if(NOT run_output MATCHES "nested/noise.bin: 200000 bytes")
    message(FATAL_ERROR "unexpected output of c_api.py:\n${run_output}")
  endif()
  file(SHA256 ${example_out}/py.dat py_sum)
endif()
if(NOT py_sum STREQUAL kvpack_sum OR NOT c_sum STREQUAL kvpack_sum)
  message(FATAL_ERROR "the C API's kvpak_build_folder did not give kvpack's bytes")
endif()
unset(ENV{LD_LIBRARY_PATH})

# The shared library: the tree configured afresh with -DBUILD_SHARED_LIBS=ON, only the libraries
# built, and the install component "library" installed into a prefix of its own.
set(shared_build ${WORK_DIR}/shared-build)
set(shared_prefix ${WORK_DIR}/shared-prefix)
run("configuring a shared build" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${shared_build} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON -DKVPAK_BUILD_TESTS=OFF)
run("building the shared library" ${CMAKE_COMMAND} --build ${shared_build} --target kvpak_shared kvpak_c)
run("installing the shared library" ${CMAKE_COMMAND} --install ${shared_build} --prefix ${shared_prefix}
    --component library)
foreach(installed include/kvpak/kvpak.h include/kvpak/kvpak_c.h include/kvpak/version.h lib/libkvpak.so
                  lib/cmake/kvpak/kvpakConfig.cmake lib/pkgconfig/kvpak.pc)
  if(NOT EXISTS ${shared_prefix}/${installed})
    message(FATAL_ERROR "not installed by the shared build: ${installed}")
  endif()
endforeach()
# The calling-order interface is not what the shared library serves, and the programs are not
# part of the library component.
foreach(absent lib/libkvpak.a include/kvpak/factories.h bin/kvpak)
  if(EXISTS ${shared_prefix}/${absent})
    message(FATAL_ERROR "the shared build's library component installed ${absent}")
  endif()
endforeach()

# What it exports: the public API in namespace kvpak, the type information it needs across the
# library's edge, and the C API; nothing of kvpak::detail, the file system's mounts or the
# calling-order interface, and none of the standard library's templates instantiated inside.
defined_symbols(exports -C -D ${shared_prefix}/lib/libkvpak.so)
set(strays)
foreach(symbol IN LISTS exports)
  if(NOT symbol MATCHES "^((typeinfo for |typeinfo name for |vtable for )?kvpak::|kvpak_)"
     OR symbol MATCHES "kvpak::(detail|fs)::|::(state|impl|body)::")
    list(APPEND strays "${symbol}")
  endif()
endforeach()
fail_with_symbols("the shared library exports what is not the public API" ${strays})
foreach(expected "kvpak::package::open(std::filesystem::__cxx11::path const&)" "kvpak::entry_reader::read(void*, unsigned long)"
                 "typeinfo for kvpak::error" "kvpak_open" "kvpak_read")
  if(NOT expected IN_LIST exports)
    fail_with_symbols("the shared library does not export ${expected}; it exports" ${exports})
  endif()
endforeach()

# The public-API program against it: with find_package, and by a plain compile with pkg-config's
# flags; each must need libkvpak.so, and both read the packages made above.
run("configuring the consumer against the shared library" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer
    -B ${WORK_DIR}/shared-consumer -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${shared_prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKVPAK_VERSION=${VERSION}
    -DKVPAK_LIBRARY_TYPE=SHARED_LIBRARY)
run("building the consumer against the shared library" ${CMAKE_COMMAND} --build ${WORK_DIR}/shared-consumer)
set(ENV{PKG_CONFIG_PATH} ${shared_prefix}/lib/pkgconfig)
run("pkg-config of the shared library" pkg-config --cflags --libs kvpak)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_shared_consumer ${WORK_DIR}/api-consumer-shared-pc)
run("compiling the consumer with pkg-config's flags for the shared library"
    ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/tests/consumer/api_consumer.cpp
    ${SOURCE_DIR}/tests/consumer/own_names.cpp ${pc_flags} -o ${pc_shared_consumer})
set(ENV{LD_LIBRARY_PATH} ${shared_prefix}/lib)
foreach(program ${WORK_DIR}/shared-consumer/api_consumer ${pc_shared_consumer})
  run("reading the dynamic section of ${program}" ${OBJDUMP} -p ${program})
  if(NOT run_output MATCHES "NEEDED +libkvpak\\.so\\.")
    message(FATAL_ERROR "${program} does not use the shared libkvpak:\n${run_output}")
  endif()
  set(rest ${packages})
  while(rest)
    list(POP_FRONT rest package format)
    run("checking ${package} through the shared library" ${program} ${package} ${tree})
    message(STATUS "${run_output}")
  endwhile()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
