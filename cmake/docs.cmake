# The API reference: `cmake --build BUILD --target docs` makes HTML of the public headers'
# comments with Doxygen (Debian's doxygen) in BUILD/docs/html/index.html, docs/index.md as its
# first page and examples/ as its examples. Included from the top-level CMakeLists.txt.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "docs: Doxygen is not installed (Debian: apt-get install doxygen)"
                    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

set(DOXYGEN_PROJECT_NAME kvpak)
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${CMAKE_CURRENT_SOURCE_DIR}/docs/index.md)
# Paths as a program writes them: <kvpak/package.h> (version.h is generated into the build tree).
set(DOXYGEN_STRIP_FROM_PATH ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/include)
set(DOXYGEN_STRIP_FROM_INC_PATH ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/include)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_EXAMPLE_PATH ${CMAKE_CURRENT_SOURCE_DIR}/examples)
# Every public name carries a comment: Doxygen says which lack one, and docs_test fails on it.
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
# Parts of the public classes that are theirs alone (state, impl) stay out of the reference.
set(DOXYGEN_EXCLUDE_SYMBOLS "detail" "*::state" "*::impl" "*::body")
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_SORT_MEMBER_DOCS NO)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_PREDEFINED "KVPAK_C_API=")
doxygen_add_docs(docs ${CMAKE_CURRENT_SOURCE_DIR}/docs/index.md ${CMAKE_CURRENT_SOURCE_DIR}/include/kvpak
                 ${CMAKE_CURRENT_BINARY_DIR}/include/kvpak/version.h
                 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                 COMMENT "The API reference: ${DOXYGEN_OUTPUT_DIRECTORY}/html/index.html")

# Doxygen reads every comment of the public headers without a warning, and the reference holds
# the classes and the C API.
if(KVPAK_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  file(GLOB public_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/kvpak/*.h)
  add_test(NAME docs_test COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/distribution/docs_test.sh ${DOXYGEN_EXECUTABLE}
                                     ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile.docs ${CMAKE_CURRENT_BINARY_DIR}/docs-test
                                     ${public_headers} ${CMAKE_CURRENT_BINARY_DIR}/include/kvpak/version.h)
endif()
