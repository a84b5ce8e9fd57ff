# kvpak_add_package: a package as part of a build, re-packed only when it is out of date.
#
#   find_package(kvpak REQUIRED)          # or add_subdirectory(kvpak) / FetchContent
#   kvpak_add_package(game_data SOURCE assets OUTPUT ${CMAKE_BINARY_DIR}/assets.dat
#                     [FORMAT pak0|pak1|pak2] [EXCLUDE pattern...] [INCLUDE pattern...] [REUSE] [ALL])
#
# Adds the target `game_data`, which packs the folder SOURCE (relative paths from the current
# source folder) into OUTPUT (from the current binary folder) with `kvpak pack`. kvpak writes a
# depfile naming every file packed and every folder listed, so the build packs again when a
# file changes, or a file is added, removed or renamed, and does nothing otherwise. The
# patterns are kvpak pack's: every EXCLUDE is given before every INCLUDE, so an INCLUDE takes
# back what an EXCLUDE left out. REUSE takes unchanged entries' stored bytes from the previous
# OUTPUT instead of compressing them again; ALL adds the target to the default build.

function(kvpak_add_package target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REUSE;ALL" "SOURCE;OUTPUT;FORMAT" "EXCLUDE;INCLUDE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kvpak_add_package(${target}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required SOURCE OUTPUT)
    if(NOT arg_${required})
      message(FATAL_ERROR "kvpak_add_package(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT arg_FORMAT)
    set(arg_FORMAT pak2)
  elseif(NOT arg_FORMAT MATCHES "^pak[012]$")
    message(FATAL_ERROR "kvpak_add_package(${target}): FORMAT is pak0, pak1 or pak2, not '${arg_FORMAT}'")
  endif()
  if(NOT TARGET kvpak::kvpak_cli)
    message(FATAL_ERROR "kvpak_add_package(${target}): the kvpak program is not there to pack with "
                        "(a kvpak installed without its programs, or built without them)")
  endif()
  if(CMAKE_VERSION VERSION_LESS 3.20)
    message(FATAL_ERROR "kvpak_add_package(${target}): needs CMake 3.20 or later, whose Makefiles read depfiles")
  endif()

  get_filename_component(source "${arg_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${target}.kvpak.d")
  set(pack kvpak::kvpak_cli pack "${source}" -o "${output}" --format ${arg_FORMAT} --depfile "${depfile}" --quiet)
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND pack --exclude "${pattern}")
  endforeach()
  foreach(pattern IN LISTS arg_INCLUDE)
    list(APPEND pack --include "${pattern}")
  endforeach()
  if(arg_REUSE)
    list(APPEND pack --reuse "${output}")
  endif()

  # The Makefiles of CMake 3.25 (and earlier) add each new depfile's paths to those they read
  # before instead of replacing them, so a file once packed and then removed stays a missing
  # prerequisite, and every later build packs again. Without the list they keep (their own
  # file, which they make again from the depfile whenever it is missing) they read only the
  # latest depfile. Where a later CMake keeps no such file, removing it does nothing.
  set(forget)
  if(CMAKE_GENERATOR MATCHES "Make")
    set(forget COMMAND "${CMAKE_COMMAND}" -E rm -f
                       "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/compiler_depend.internal")
  endif()

  # Depfile paths as the build names them, relative to the build folder, whatever the caller's
  # policy: Ninja compares them with its own names.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0116 NEW)
  add_custom_command(OUTPUT "${output}"
                     COMMAND ${pack}
                     ${forget}
                     DEPFILE "${depfile}"
                     COMMENT "Packing ${arg_SOURCE} into ${output}"
                     VERBATIM)
  cmake_policy(POP)
  if(arg_ALL)
    add_custom_target(${target} ALL DEPENDS "${output}")
  else()
    add_custom_target(${target} DEPENDS "${output}")
  endif()
endfunction()
