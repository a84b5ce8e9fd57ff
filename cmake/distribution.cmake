# What ships beside the library: the programs' man pages and shell completions, the licence and
# change log, and the Debian package (CPack), with the tests that check each. Included from the
# top-level CMakeLists.txt.

# Man pages: roff sources in man/, given the version as they are copied into the build tree.
foreach(page kvpak.1 kvpack.1)
  configure_file(man/${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
endforeach()

if(KVPAK_INSTALL AND WIN32)
  # A Windows download: the licence and the README beside bin/, include/ and lib/.
  install(FILES LICENSE README.md CHANGELOG.md DESTINATION . COMPONENT programs)
elseif(KVPAK_INSTALL)
  foreach(page kvpak.1 kvpack.1)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  endforeach()
  # Completions, where bash-completion and Debian's zsh look for them. One bash file serves both
  # programs; bash-completion loads it by the name of the command being completed.
  foreach(program kvpak kvpack)
    install(FILES completions/kvpak.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME ${program} COMPONENT programs)
  endforeach()
  install(FILES completions/_kvpak DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT programs)
  install(FILES LICENSE CHANGELOG.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
endif()

# The Debian package: `cpack -G DEB` in the build folder gives kvpak_<version>_<arch>.deb with
# everything `cmake --install` installs, below /usr. The Windows build makes a zip instead
# (`cpack -G ZIP`): kvpak-<version>-win64.zip, everything in a folder of that name.
set(kvpak_cpack OFF)
if(KVPAK_INSTALL AND PROJECT_IS_TOP_LEVEL)
  set(kvpak_cpack ON)
  set(CPACK_PACKAGE_NAME kvpak)
  set(CPACK_PACKAGE_VENDOR "The kvpak developers")
  set(CPACK_PACKAGE_CONTACT "The kvpak developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs folders into kv packages, and lists, extracts and checks them")
  set(CPACK_PACKAGE_DESCRIPTION
      "kvpack packs every file below a folder into one package file (pak2: an index of names, then one zlib stream per file); kvpak packs with progress in any format and lists, summarises, extracts and verifies packages. Includes the static package library, its headers, a CMake package and a pkg-config file.")
  set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The programs link the C and C++ runtimes and zlib dynamically, and kvpak the optional libraries
  # it was built with.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, zlib1g")
  if(FUSE3_FOUND)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libfuse3-3")
  endif()
  if(LIBDEFLATE_FOUND)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libdeflate0")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  endif()
  include(CPack)
endif()

if(NOT KVPAK_BUILD_TESTS)
  return()
endif()
set(distribution_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/distribution)
if(CMAKE_CROSSCOMPILING OR WIN32)
  foreach(test man_pages_test completions_test deb_test)
    add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E echo
             "SKIPPED: ${test} runs man, bash and dpkg on the programs; native builds only")
    set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
  endforeach()
  # The Windows download, unpacked and used under wine.
  if(kvpak_cpack AND CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine-run\\.sh")
    add_test(NAME windows_zip_test
             COMMAND sh ${distribution_tests}/windows_zip_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}
                     ${PROJECT_VERSION} ${CMAKE_C_COMPILER} ${CMAKE_CURRENT_SOURCE_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/windows-zip-test)
    set_tests_properties(windows_zip_test PROPERTIES FIXTURES_REQUIRED wine)
  endif()
  return()
endif()
add_test(NAME man_pages_test
         COMMAND sh ${distribution_tests}/man_pages_test.sh $<TARGET_FILE:kvpak_cli> ${CMAKE_CURRENT_BINARY_DIR}/man)
add_test(NAME completions_test
         COMMAND bash ${distribution_tests}/completions_test.sh $<TARGET_FILE:kvpak_cli>
                 ${CMAKE_CURRENT_SOURCE_DIR}/completions ${CMAKE_CURRENT_BINARY_DIR}/completions-test)
if(kvpak_cpack)
  add_test(NAME deb_test
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/deb-test
                   -DVERSION=${PROJECT_VERSION} -P ${distribution_tests}/deb_test.cmake)
  set_tests_properties(deb_test PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()
# The README's first steps in a fresh clone: a release build of its own, so only in the release
# build, and apart from its suite (label "clone": `ctest --preset readme`, which ./test.sh runs
# after the release suite), so that the suite stays quick.
if(kvpak_cpack AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KVPAK_SANITIZE)
  add_test(NAME readme_test
           COMMAND sh ${distribution_tests}/readme_test.sh ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/readme-test)
  set_tests_properties(readme_test PROPERTIES SKIP_RETURN_CODE 77 LABELS clone TIMEOUT 3600)
endif()
set_tests_properties(man_pages_test completions_test PROPERTIES SKIP_RETURN_CODE 77)
