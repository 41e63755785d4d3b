# Flags every project target gets. Third-party code (GoogleTest built from source for
# Windows) is compiled with its own flags, so these are applied per target.
function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pedantic-errors)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                 _WIN32_WINNT=0x0A00)
    # Static runtime: the .exe and .dll files run without MinGW DLLs beside them.
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
