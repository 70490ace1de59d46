# Fails when PROGRAM names a shared library (DT_NEEDED) whose name does not start with one of
# the ALLOWED prefixes, or starts with one of the FORBIDDEN prefixes (each a regular expression
# alternation, e.g. "libc.so|libm.so"); either may be left out.
#   cmake -DPROGRAM=<file> [-DALLOWED=<alternation>] [-DFORBIDDEN=<alternation>]
#         -P check_needed_libraries.cmake
execute_process(COMMAND readelf --dynamic --wide ${PROGRAM} OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
if(NOT entries)
  message(FATAL_ERROR "${PROGRAM} names no shared library; is it a dynamic executable?")
endif()
set(unexpected "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
  if(DEFINED ALLOWED AND NOT library MATCHES "^(${ALLOWED})")
    list(APPEND unexpected ${library})
  elseif(DEFINED FORBIDDEN AND library MATCHES "^(${FORBIDDEN})")
    list(APPEND unexpected ${library})
  endif()
  message(STATUS "needed: ${library}")
endforeach()
if(unexpected)
  message(FATAL_ERROR "${PROGRAM} links libraries it must not load: ${unexpected}")
endif()
