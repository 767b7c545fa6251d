# Run by cpack on the staged files, before they are packed: Debian keeps
# manual pages and the changelog compressed (gzip -9n: no name, no time
# stamp, so the package is reproducible).
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(pages ${staged})
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${page}")
  endif()
endforeach()
set(docs ${staged})
list(FILTER docs INCLUDE REGEX "/share/doc/bramble$")
foreach(doc IN LISTS docs)
  execute_process(COMMAND gzip -9n INPUT_FILE "${CPACK_BRAMBLE_CHANGELOG}" OUTPUT_FILE "${doc}/changelog.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot write ${doc}/changelog.gz")
  endif()
endforeach()
