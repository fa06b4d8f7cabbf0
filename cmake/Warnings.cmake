# Warnings apply to our own targets only; third-party headers come in as system headers.
function(veln_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  if(VELN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
