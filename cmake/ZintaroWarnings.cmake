# Warnings are errors on our own targets only; third-party headers come in as
# system includes and are left alone.
function(zintaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
