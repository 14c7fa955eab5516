# Our own targets build with the usual warnings. They are errors only when
# asked for (tests and CI do): a user's build must not break on a newer
# compiler's false warning. Third-party headers come in as system includes.
option(ZINTARO_WERROR "Treat warnings in Zintaro's own code as errors" OFF)

function(zintaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZINTARO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
