# Removes what the last `cmake --install` into a prefix put there: every file
# in its record, then the directories of our own tree (lib/bramble/...,
# share/doc/bramble) that are left empty. Directories shared with other
# software (bin, share/man/man1, ...) stay. A file is kept, with a warning,
# when it does not lie under the recorded prefix (a record that is not a
# prefix install's) or when a Debian package owns it (`dpkg -S`): those are
# the package manager's to remove.
#
#   cmake -DRECORD=<build>/bramble_prefix_install.txt [-DDPKG=<dpkg>] -P uninstall.cmake
# (the build's `uninstall` target runs this with its own record)
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "Nothing to uninstall: ${RECORD} does not exist (cmake --install into a prefix writes it).")
endif()
if(NOT DEFINED DPKG)
  find_program(DPKG dpkg)
endif()

file(STRINGS "${RECORD}" installed)
list(POP_FRONT installed prefix)
if(NOT prefix MATCHES "^/." OR prefix MATCHES "(^|/)\\.\\.?(/|$)")
  message(FATAL_ERROR "Nothing uninstalled: ${RECORD} names no prefix it installed to (\"${prefix}\").")
endif()
string(REGEX REPLACE "/+$" "" prefix "${prefix}")

set(own_directories "")
foreach(file IN LISTS installed)
  if(file STREQUAL "")
    continue()
  endif()
  string(FIND "${file}" "${prefix}/" at)
  if(NOT at EQUAL 0 OR file MATCHES "(^|/)\\.\\.?(/|$)")
    message(WARNING "Kept ${file}: it does not lie under the prefix ${prefix}.")
    continue()
  endif()
  if(NOT IS_SYMLINK "${file}" AND NOT EXISTS "${file}")
    continue()
  endif()
  if(DPKG)
    execute_process(COMMAND "${DPKG}" -S "${file}" RESULT_VARIABLE owned OUTPUT_VARIABLE owner ERROR_QUIET)
    if(owned EQUAL 0)
      string(REGEX REPLACE ":.*" "" owner "${owner}")
      message(WARNING "Kept ${file}: the Debian package ${owner} owns it (remove it with apt).")
      continue()
    endif()
  endif()
  message(STATUS "Removing ${file}")
  file(REMOVE "${file}")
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
