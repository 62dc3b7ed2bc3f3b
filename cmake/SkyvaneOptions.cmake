# Warnings and sanitizers shared by every target; each library links PRIVATE skyvane::options.
add_library(skyvane_options INTERFACE)
add_library(skyvane::options ALIAS skyvane_options)
target_compile_features(skyvane_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(skyvane_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op -Wsuggest-override>)
# Off by default so a newer compiler's new warning does not break a user's build; CI turns it on.
option(SKYVANE_WERROR "Treat compiler warnings as errors" OFF)
if(SKYVANE_WERROR)
  target_compile_options(skyvane_options INTERFACE -Werror)
endif()

set(SKYVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")
if(SKYVANE_SANITIZE)
  set(_san_flags -fsanitize=${SKYVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(SKYVANE_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Coroutines do not compile under -fsanitize=function with clang 14; third-party headers
    # with known benign reports are listed in the ignore file.
    list(APPEND _san_flags -fno-sanitize=function
         -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/cmake/sanitizer-ignore.txt)
  endif()
  target_compile_options(skyvane_options INTERFACE ${_san_flags})
  target_link_options(skyvane_options INTERFACE -fsanitize=${SKYVANE_SANITIZE})
endif()

# Release builds are hardened as Debian builds its packages (dpkg-buildflags with hardening=+all):
# fortified libc calls, stack protector and stack-clash probes, control-flow protection (x86 CET;
# on arm64 branch protection, BTI and pointer authentication, no-ops on cores without them),
# position-independent executables, and read-only relocations bound at start. Sanitizer builds
# stay as they are: their run-time replaces the fortified calls and does its own checking.
# The source folder is not part of what is built: file names in the objects (debug information,
# __FILE__) are relative to it, so two clones of one commit in different folders give the same
# binary.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

option(SKYVANE_HARDENING "Harden Release, RelWithDebInfo and MinSizeRel builds" ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
if(SKYVANE_HARDENING AND NOT SKYVANE_SANITIZE)
  include(CheckCXXCompilerFlag)
  set(_hardening_cflags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  foreach(_flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "SKYVANE_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      list(APPEND _hardening_cflags ${_flag})
    endif()
  endforeach()
  set(_release "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  # For every target, like the build flags of a Debian build: also the generated protocol-buffer
  # code, which goes without the warning options, since one object without control-flow
  # protection takes it from the whole executable.
  add_compile_options("$<${_release}:${_hardening_cflags}>")
  add_link_options("$<${_release}:LINKER:-z,relro,-z,now>")
endif()
