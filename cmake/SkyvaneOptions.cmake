# Warnings and sanitizers shared by every target; each library links PRIVATE skyvane::options.
add_library(skyvane_options INTERFACE)
add_library(skyvane::options ALIAS skyvane_options)
target_compile_features(skyvane_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(skyvane_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>)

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
