# Fails when PROGRAM names a shared library (DT_NEEDED) whose name does not start with one of
# the ALLOWED prefixes (a regular expression alternation, e.g. "libc.so|libm.so").
#   cmake -DPROGRAM=<file> -DALLOWED=<alternation> -P check_needed_libraries.cmake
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
  if(NOT library MATCHES "^(${ALLOWED})")
    list(APPEND unexpected ${library})
  endif()
  message(STATUS "needed: ${library}")
endforeach()
if(unexpected)
  message(FATAL_ERROR "${PROGRAM} links libraries it must not load: ${unexpected}")
endif()
