# expect_internals_hidden(WHAT BUILD_DIR): builds the target internal_probe of the project in
# BUILD_DIR (internal_probe.cpp, linked with kvpak::kvpak) and fails the test unless the build
# fails because the library's internal header cannot be found.
function(expect_internals_hidden what build_dir)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build_dir} --target internal_probe
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "${what}: a program linking kvpak::kvpak could include package/entry_table.h")
  endif()
  if(NOT "${out}${err}" MATCHES "package/entry_table\\.h")
    message(FATAL_ERROR "${what}: internal_probe failed for another reason than the hidden header:\n${out}\n${err}")
  endif()
endfunction()
