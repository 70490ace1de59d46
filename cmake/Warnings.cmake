# Strict warnings for the project's own targets; third-party headers come in as SYSTEM.
function(corvanta_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wsuggest-override -Wmissing-declarations
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
  if(CORVANTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # clang checks the locking annotations of base/thread_safety.h; a breach fails any clang build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(CORVANTA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(CORVANTA_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()
