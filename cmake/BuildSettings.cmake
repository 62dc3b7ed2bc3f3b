# The ten build settings. A cache variable given on the command line is used as-is, even when
# empty; otherwise the value is derived from git at configure time. The values land in one
# generated source file, so a new version rebuilds that file and relinks.
find_package(Git QUIET)

function(_skyvane_git out)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      set(${out} "${_out}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()

_skyvane_git(_inside rev-parse --is-inside-work-tree)
set(_d_SOURCE_CONTROL "")
set(_d_VERSION "")
set(_d_COMMIT_HASH "")
set(_d_COMMIT_SHORT "")
set(_d_NUM_COMMITS_AFTER_TAG "0")
set(_d_IS_DIRTY "0")
if(_inside STREQUAL "true")
  set(_d_SOURCE_CONTROL "git")
  _skyvane_git(_d_VERSION describe --tags --abbrev=0)
  _skyvane_git(_d_COMMIT_HASH rev-parse HEAD)
  _skyvane_git(_d_COMMIT_SHORT rev-parse --short HEAD)
  if(_d_VERSION)
    _skyvane_git(_d_NUM_COMMITS_AFTER_TAG rev-list --count ${_d_VERSION}..HEAD)
  endif()
  _skyvane_git(_status status --porcelain --untracked-files=no)
  if(_status)
    set(_d_IS_DIRTY "1")
  endif()
endif()
# The build time: now, or SOURCE_DATE_EPOCH when set (string(TIMESTAMP) reads it), so that a
# build for a reproducible image takes the commit's time.
string(TIMESTAMP _d_BUILD_TIME "%s" UTC)
set(_d_BUILD_USER "$ENV{USER}")
if(NOT _d_BUILD_USER)
  execute_process(COMMAND id -un OUTPUT_VARIABLE _d_BUILD_USER ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(_d_BUILD_SUDO_USER "$ENV{SUDO_USER}")
cmake_host_system_information(RESULT _d_BUILD_HOST QUERY HOSTNAME)

foreach(_s SOURCE_CONTROL VERSION COMMIT_HASH COMMIT_SHORT NUM_COMMITS_AFTER_TAG IS_DIRTY
           BUILD_TIME BUILD_USER BUILD_SUDO_USER BUILD_HOST)
  if(DEFINED CACHE{SKYVANE_${_s}})
    set(SKYVANE_BS_${_s} "${SKYVANE_${_s}}")
  else()
    set(SKYVANE_BS_${_s} "${_d_${_s}}")
  endif()
  # Escape for a C++ string literal.
  string(REPLACE "\\" "\\\\" SKYVANE_BS_${_s} "${SKYVANE_BS_${_s}}")
  string(REPLACE "\"" "\\\"" SKYVANE_BS_${_s} "${SKYVANE_BS_${_s}}")
  string(REPLACE "\n" "\\n" SKYVANE_BS_${_s} "${SKYVANE_BS_${_s}}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/src/version/build_settings.cc.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.cc @ONLY)
