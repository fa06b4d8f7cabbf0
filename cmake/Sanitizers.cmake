# Sanitizers are applied to everything we build so that instrumented code never calls
# uninstrumented code of ours. The fuzz build adds libFuzzer's coverage hooks on top.
if(VELN_SANITIZE)
  add_compile_options(-fsanitize=${VELN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELN_SANITIZE})
endif()
if(VELN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELN_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
