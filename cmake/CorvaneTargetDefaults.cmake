# Flags every project target gets. Third-party code (GoogleTest built from source for
# Windows) is compiled with its own flags, so these are applied per target.
function(corvane_target_defaults target)
  if(MSVC)
    # What a Flutter application compiles the plugin with. /permissive- and /Zc:__cplusplus hold
    # MSVC to the standard as -pedantic-errors holds GCC; the sources are UTF-8.
    target_compile_options(${target} PRIVATE /W4 /WX /permissive- /Zc:__cplusplus /utf-8 /EHsc)
    # std::getenv and the like are standard; MSVC's advice to replace them with its own
    # functions is not a warning about this code.
    target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pedantic-errors)
  endif()
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                 _WIN32_WINNT=0x0A00)
  endif()
  if(MINGW)
    # Static runtime: the .exe and .dll files run without MinGW DLLs beside them. (MSVC builds
    # keep the application's runtime choice.)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
