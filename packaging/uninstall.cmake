# Removes what `cmake --install` put under a prefix: every file listed in
# the install manifest, then the directories of our own tree
# (lib/bramble/..., share/doc/bramble) that are left empty. Directories
# shared with other software (bin, share/man/man1, ...) stay.
#
#   cmake -DMANIFEST=<build>/install_manifest.txt -P uninstall.cmake
# (the build's `uninstall` target runs this with its own manifest)
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (it is written by cmake --install).")
endif()

file(STRINGS "${MANIFEST}" installed)
set(own_directories "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  set(root "")
  if(file MATCHES "^(.*/lib/bramble)/")
    set(root "${CMAKE_MATCH_1}")
  elseif(file MATCHES "^(.*/share/doc/bramble)/")
    set(root "${CMAKE_MATCH_1}")
  endif()
  if(root)
    # Each directory from the file's up to the root of our tree, which
    # lies above it by the match.
    get_filename_component(directory "${file}" DIRECTORY)
    string(LENGTH "${root}" root_length)
    string(LENGTH "${directory}" length)
    while(length GREATER_EQUAL root_length)
      list(APPEND own_directories "${directory}")
      get_filename_component(directory "${directory}" DIRECTORY)
      string(LENGTH "${directory}" length)
    endwhile()
  endif()
endforeach()

# Deepest first, and only empty ones: rmdir refuses any other.
list(REMOVE_DUPLICATES own_directories)
list(SORT own_directories ORDER DESCENDING)
foreach(directory IN LISTS own_directories)
  if(IS_DIRECTORY "${directory}")
    execute_process(COMMAND rmdir "${directory}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "Removing ${directory}/")
    endif()
  endif()
endforeach()
