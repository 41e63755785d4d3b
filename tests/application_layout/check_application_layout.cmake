# Lays out a Flutter application that uses the plugin package, as the Flutter tool does, and
# configures, builds and installs it with the same compiler:
#   1. without CORVANE_XRAY_DIR: the configure says so once; the installed folder holds the
#      runner, the engine library, the plugin, CorvaneTunnel and corvanectl, and nothing else;
#   2. with a core folder that lacks a file: the configure fails and names the file;
#   3. with a complete core folder: the same, plus xray\ with exactly that folder's files.
#
#   cmake -DSOURCE_ROOT=... -DFIXTURE_DIR=... -DWORK_DIR=... -DTOOLCHAIN_FILE=... -DGENERATOR=...
#         -DENGINE_LIBRARY=... -DENGINE_IMPORT_LIBRARY=... [-DC_LAUNCHER=... -DCXX_LAUNCHER=...]
#         -P check_application_layout.cmake
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_ROOT FIXTURE_DIR WORK_DIR TOOLCHAIN_FILE GENERATOR ENGINE_LIBRARY
                 ENGINE_IMPORT_LIBRARY)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

set(app "${WORK_DIR}/app")
set(ephemeral "${app}/windows/flutter/ephemeral")
set(build "${WORK_DIR}/build")
string(TIMESTAMP started "%s")

function(elapsed_since start out)
  string(TIMESTAMP now "%s")
  math(EXPR seconds "${now} - ${start}")
  set(${out} "${seconds} s" PARENT_SCOPE)
endfunction()

# Runs a command; `output` gets its output, `status` its exit status.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(status "${result}" PARENT_SCOPE)
  set(output "${text}" PARENT_SCOPE)
endfunction()

function(run_or_fail what)
  string(TIMESTAMP step_started "%s")
  run(${ARGN})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
  elapsed_since(${step_started} took)
  message(STATUS "${what}: ${took}")
  set(output "${output}" PARENT_SCOPE)
endfunction()

# The exact set of files under `prefix` (paths relative to it).
function(expect_installed prefix)
  file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
  list(SORT installed)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed in ${prefix}:\n  ${installed}\nexpected:\n  ${expected}")
  endif()
endfunction()

function(count_occurrences text needle out)
  string(REPLACE "${needle}" "\n<found>\n" marked "${text}")
  string(REGEX MATCHALL "<found>" found "${marked}")
  list(LENGTH found count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# --- The application, as the Flutter tool leaves it before the build ---------------------------
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY "${FIXTURE_DIR}/app" DESTINATION "${WORK_DIR}")

# Only the engine's public C headers; the stand-in's own headers stay out of reach.
set(engine_headers flutter_export.h flutter_messenger.h flutter_plugin_registrar.h
                   flutter_texture_registrar.h flutter_windows.h)
foreach(header IN LISTS engine_headers)
  if(EXISTS "${SOURCE_ROOT}/embedding/include/${header}")
    file(COPY "${SOURCE_ROOT}/embedding/include/${header}" DESTINATION "${ephemeral}")
  elseif(NOT header STREQUAL "flutter_texture_registrar.h")
    message(FATAL_ERROR "embedding/include/${header} is missing")
  endif()
endforeach()
file(COPY_FILE "${ENGINE_LIBRARY}" "${ephemeral}/flutter_windows.dll")
file(COPY_FILE "${ENGINE_IMPORT_LIBRARY}" "${ephemeral}/flutter_windows.dll.lib")

# The client wrapper: its public headers under include/, its sources with their private headers
# beside them (the stand-in's codec header is one of those: a plugin cannot include it).
set(wrapper "${ephemeral}/cpp_client_wrapper")
file(GLOB wrapper_headers "${SOURCE_ROOT}/embedding/include/flutter/*.h")
file(COPY ${wrapper_headers} DESTINATION "${wrapper}/include/flutter")
file(GLOB wrapper_sources "${SOURCE_ROOT}/embedding/src/wrapper/*.cpp"
     "${SOURCE_ROOT}/embedding/src/wrapper/*.h")
file(COPY ${wrapper_sources} DESTINATION "${wrapper}")
file(GLOB codec_headers "${SOURCE_ROOT}/embedding/include/corvane/embedding/*.h")
file(COPY ${codec_headers} DESTINATION "${wrapper}/corvane/embedding")

file(MAKE_DIRECTORY "${ephemeral}/.plugin_symlinks")
file(CREATE_LINK "${SOURCE_ROOT}/plugin" "${ephemeral}/.plugin_symlinks/corvane_vless_windows"
     SYMBOLIC)

# Two core folders: a complete one, and one without wintun.dll. Each file has its own content,
# so a file installed under another's name shows.
set(core_files xray.exe tun2socks.exe wintun.dll geoip.dat geosite.dat)
foreach(name IN LISTS core_files)
  file(WRITE "${WORK_DIR}/core/${name}" "core file ${name}\n")
  if(NOT name STREQUAL "wintun.dll")
    file(WRITE "${WORK_DIR}/incomplete-core/${name}" "core file ${name}\n")
  endif()
endforeach()

set(configure_command "${CMAKE_COMMAND}" -S "${app}/windows" -B "${build}" -G "${GENERATOR}"
                      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" -DCMAKE_BUILD_TYPE=Debug)
if(C_LAUNCHER)
  list(APPEND configure_command "-DCMAKE_C_COMPILER_LAUNCHER=${C_LAUNCHER}")
endif()
if(CXX_LAUNCHER)
  list(APPEND configure_command "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER}")
endif()

set(not_set_notice "CORVANE_XRAY_DIR is not set")
set(shipped layout_app.exe flutter_windows.dll corvane_vless_windows_plugin.dll CorvaneTunnel.exe
            corvanectl.exe)

# --- 1. Without a core folder ------------------------------------------------------------------
set(prefix "${WORK_DIR}/installed")
run_or_fail("configure without CORVANE_XRAY_DIR" ${configure_command}
            "-DCMAKE_INSTALL_PREFIX=${prefix}")
count_occurrences("${output}" "${not_set_notice}" notices)
if(NOT notices EQUAL 1)
  message(FATAL_ERROR "the configure said \"${not_set_notice}\" ${notices} times, not once:\n${output}")
endif()
run_or_fail("build" "${CMAKE_COMMAND}" --build "${build}" --parallel 2)
run_or_fail("install" "${CMAKE_COMMAND}" --install "${build}")
expect_installed("${prefix}" ${shipped})

# --- 2. A core folder without wintun.dll -------------------------------------------------------
run(${configure_command} "-DCORVANE_XRAY_DIR=${WORK_DIR}/incomplete-core")
if(status EQUAL 0)
  message(FATAL_ERROR "the configure accepted a core folder without wintun.dll:\n${output}")
endif()
# CMake wraps the message's lines.
string(REGEX REPLACE "[ \n]+" " " message_text "${output}")
if(NOT message_text MATCHES "CORVANE_XRAY_DIR \\([^)]*incomplete-core\\) has no wintun\\.dll;")
  message(FATAL_ERROR "the configure failed without naming wintun.dll:\n${output}")
endif()

# --- 3. With a complete core folder ------------------------------------------------------------
set(prefix "${WORK_DIR}/installed-with-core")
run_or_fail("configure with CORVANE_XRAY_DIR" ${configure_command}
            "-DCMAKE_INSTALL_PREFIX=${prefix}" "-DCORVANE_XRAY_DIR=${WORK_DIR}/core")
count_occurrences("${output}" "${not_set_notice}" notices)
if(NOT notices EQUAL 0)
  message(FATAL_ERROR "the configure said \"${not_set_notice}\" with the folder set:\n${output}")
endif()
run_or_fail("build again" "${CMAKE_COMMAND}" --build "${build}" --parallel 2)
run_or_fail("install with the core" "${CMAKE_COMMAND}" --install "${build}")
set(expected ${shipped})
foreach(name IN LISTS core_files)
  list(APPEND expected "xray/${name}")
endforeach()
expect_installed("${prefix}" ${expected})
foreach(name IN LISTS core_files)
  file(READ "${prefix}/xray/${name}" content)
  if(NOT content STREQUAL "core file ${name}\n")
    message(FATAL_ERROR "xray/${name} holds \"${content}\"")
  endif()
endforeach()

elapsed_since(${started} took)
message(STATUS "application layout checked in ${took}")
file(REMOVE_RECURSE "${WORK_DIR}")
