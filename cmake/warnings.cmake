# Warnings on, and errors, for the project's own code.
function(k3d_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Werror)
endfunction()
