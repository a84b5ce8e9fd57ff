# The installable libraries: headers under include/kvpak/, the static library (or with
# -DBUILD_SHARED_LIBS=ON the shared one) and the C API's shared library, a CMake package
# exporting kvpak::kvpak and kvpak::kvpak_c, pkg-config files (kvpak, kvpak_c), and the test
# that uses the install from outside. Included from the top-level CMakeLists.txt.
# Everything here is the install component "library": `cmake --install BUILD --component library`
# installs it without the programs. Without KVPAK_INSTALL (a project that takes this tree in
# decides), nothing is installed.

# kvpak_install_programs(TARGET...): installs the programs (component "programs").
function(kvpak_install_programs)
  add_dependencies(kvpak_installed ${ARGN})
  if(KVPAK_INSTALL)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endfunction()

# Programs include <kvpak/kvpak.h>, the public API, whose headers live in include/kvpak/ and
# include only each other and the standard library. The interface in the library's calling order
# (find_factory, IKvFilePackage, the builders) is <kvpak/factories.h>: installed, that is the
# chief header package/kvpak.h, and the headers it includes lie below include/kvpak/ in their own
# folders (platform/, stg/, ...), so its "package/..." includes resolve next to it. The build
# tree has the same copies under <build>/include/kvpak/.

# The project headers that `roots` include, directly or through each other.
function(kvpak_header_closure out)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${included})
        list(APPEND pending ${included})
      else()
        message(WARNING "${header} includes \"${included}\", which is not a path from the source root: "
                        "it will be missing from the installed headers")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

kvpak_header_closure(kvpak_public_headers package/kvpak.h platform/utf16.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvpak_public_headers})
foreach(header IN LISTS kvpak_public_headers)
  if(header STREQUAL "package/kvpak.h")
    set(public_name factories.h)
  else()
    set(public_name ${header})
  endif()
  get_filename_component(public_dir ${public_name} DIRECTORY)
  # Installed, every include names its header as <kvpak/...>: the install needs no include
  # path of its own, so a program's own headers of the same names cannot be mistaken for them.
  file(READ ${header} text)
  string(REGEX REPLACE "#include \"([^\"]+)\"" "#include <kvpak/\\1>" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/installed-headers/${public_name} CONTENT "${text}" @ONLY)
  # The shared library exports the public API only: the calling-order interface comes with the
  # static library alone.
  if(NOT BUILD_SHARED_LIBS AND KVPAK_INSTALL)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed-headers/${public_name}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvpak/${public_dir} COMPONENT library)
  endif()
  # The build tree's copy is the installed one, so that a program built against either needs
  # the same include path: the library's own folders are on neither.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/include/kvpak/${public_name} CONTENT "${text}" @ONLY)
endforeach()
# <kvpak/version.h>: the version macros, generated here and installed beside the other headers.
configure_file(cmake/version.h.in ${CMAKE_CURRENT_BINARY_DIR}/include/kvpak/version.h @ONLY)
target_include_directories(kvpak PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>)
# The public API (<kvpak/kvpak.h>, <kvpak/kvpak_c.h>) is C++17; <kvpak/factories.h> needs C++20.
target_compile_features(kvpak PUBLIC cxx_std_17)
if(KVPAK_SANITIZE)
  # A library built with the sanitizers can only be linked together with their runtimes.
  target_link_options(kvpak INTERFACE -fsanitize=address,undefined)
endif()

if(BUILD_SHARED_LIBS)
  add_dependencies(kvpak_installed kvpak_shared kvpak_c)
else()
  add_dependencies(kvpak_installed kvpak kvpak_c)
endif()
# The install, used from outside: tests/consumer/install_test.cmake; the tree taken in by
# another project: tests/consumer/subproject_test.cmake.
if(KVPAK_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING OR WIN32)
    foreach(test install_test subproject_test)
      add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E echo
               "SKIPPED: ${test} builds with the host's compiler and runs what it built; native builds only")
      set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
    endforeach()
  else()
    add_test(NAME subproject_test
             COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/subproject-test
                     -DKVPACK=$<TARGET_FILE:kvpack> -DKVPAK=$<TARGET_FILE:kvpak_cli> -DCXX=${CMAKE_CXX_COMPILER}
                     -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/subproject_test.cmake)
    add_test(NAME install_test
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                     -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DKVPACK=$<TARGET_FILE:kvpack>
                     -DVERSION=${PROJECT_VERSION} -DCXX=${CMAKE_CXX_COMPILER}
                     -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DNM=${CMAKE_NM}
                     -DOBJDUMP=${CMAKE_OBJDUMP} -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/install_test.cmake)
    # kvpak_add_package in builds made by Ninja and by Make (both, whatever this tree's generator).
    find_program(KVPAK_NINJA ninja REQUIRED)
    find_program(KVPAK_MAKE make REQUIRED)
    add_test(NAME package_build_test
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                     -DWORK_DIR=${CMAKE_BINARY_DIR}/package-build-test -DCXX=${CMAKE_CXX_COMPILER}
                     -DNINJA=${KVPAK_NINJA} -DMAKE=${KVPAK_MAKE}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/package_build_test.cmake)
  endif()
endif()

if(NOT KVPAK_INSTALL)
  return()
endif()
install(DIRECTORY include/kvpak DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/kvpak/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvpak
        COMPONENT library)
if(BUILD_SHARED_LIBS)
  install(TARGETS kvpak_shared EXPORT kvpakTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
else()
  install(TARGETS kvpak EXPORT kvpakTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
endif()
# The C API's shared library (<kvpak/kvpak_c.h>), for C and for foreign-function interfaces.
# (COMPONENT names the component of the one kind of file before it: each kind needs its own.)
install(TARGETS kvpak_c EXPORT kvpakTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
set(kvpak_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvpak)
install(EXPORT kvpakTargets NAMESPACE kvpak:: DESTINATION ${kvpak_config_dir} COMPONENT library)
# The kvpak program as kvpak::kvpak_cli, installed with the programs, and kvpak_add_package,
# which packs with it as part of a build.
if(KVPAK_BUILD_PROGRAMS)
  install(EXPORT kvpakProgramTargets NAMESPACE kvpak:: DESTINATION ${kvpak_config_dir} COMPONENT programs)
endif()
install(FILES cmake/kvpak_add_package.cmake DESTINATION ${kvpak_config_dir} COMPONENT library)
include(CMakePackageConfigHelpers)
set(KVPAK_CONFIG_LIBDEFLATE ${LIBDEFLATE_FOUND})
if(BUILD_SHARED_LIBS)
  set(KVPAK_CONFIG_STATIC FALSE)
else()
  set(KVPAK_CONFIG_STATIC TRUE)
endif()
configure_package_config_file(cmake/kvpakConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/kvpakConfig.cmake
                              INSTALL_DESTINATION ${kvpak_config_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kvpakConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvpakConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kvpakConfigVersion.cmake
        DESTINATION ${kvpak_config_dir} COMPONENT library)

# pkg-config: the paths are relative to the .pc file, so that `cmake --install --prefix` anywhere works.
set(kvpak_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KVPAK_PC_PREFIX_FROM_PCFILEDIR /root/${kvpak_pc_dir} /root)
string(REGEX REPLACE "/$" "" KVPAK_PC_PREFIX_FROM_PCFILEDIR "${KVPAK_PC_PREFIX_FROM_PCFILEDIR}")
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KVPAK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KVPAK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# A static library's own dependencies (zlib, the thread library) are linked by every program that
# links it; the shared library brings them along itself. A C program that links the static
# library (pkg-config --static) needs the C++ runtime too: what the C++ compiler links beyond
# what every C link has.
set(KVPAK_PC_CXX_RUNTIME "")
foreach(library IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT library MATCHES "^(c|gcc|gcc_s|gcc_eh|mingw32|mingwex|moldname|msvcrt|ucrt|kernel32|advapi32|shell32|user32|pthread)$"
     AND NOT library MATCHES "^-")
    string(APPEND KVPAK_PC_CXX_RUNTIME " -l${library}")
  endif()
endforeach()
set(KVPAK_PC_EXTRA_LIBS "${CMAKE_THREAD_LIBS_INIT}")
if(KVPAK_SANITIZE)
  string(APPEND KVPAK_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()
string(STRIP "${KVPAK_PC_EXTRA_LIBS}" KVPAK_PC_EXTRA_LIBS)
if(BUILD_SHARED_LIBS)
  set(KVPAK_PC_PRIVATE .private)
  set(KVPAK_PC_LIBS_PRIVATE "${KVPAK_PC_EXTRA_LIBS}")
else()
  set(KVPAK_PC_PRIVATE "")
  set(KVPAK_PC_LIBS "${KVPAK_PC_EXTRA_LIBS}")
  string(STRIP "${KVPAK_PC_CXX_RUNTIME}" KVPAK_PC_LIBS_PRIVATE)
endif()
# libdeflate, where the library was built with it, is one more such dependency.
set(KVPAK_PC_REQUIRES zlib)
if(LIBDEFLATE_FOUND)
  string(APPEND KVPAK_PC_REQUIRES " libdeflate")
endif()
configure_file(cmake/kvpak.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvpak.pc @ONLY)
# The C API's shared library brings everything it needs; on Windows its users import from the DLL.
if(WIN32)
  set(KVPAK_C_PC_CFLAGS " -DKVPAK_C_DLL")
endif()
configure_file(cmake/kvpak_c.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvpak_c.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvpak.pc ${CMAKE_CURRENT_BINARY_DIR}/kvpak_c.pc DESTINATION ${kvpak_pc_dir}
        COMPONENT library)

