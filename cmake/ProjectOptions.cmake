# Warnings and sanitizers for every target of the project.
add_library(ovra_options INTERFACE)
target_compile_options(ovra_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(ovra_options INTERFACE ${PROJECT_SOURCE_DIR})
# Boost 1.74's awaitable.hpp misses <utility>; clang tooling needs these to see co_await support.
target_compile_definitions(ovra_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1
  BOOST_ASIO_NO_DEPRECATED)
if(OVRA_SANITIZE)
  target_compile_options(ovra_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(ovra_options INTERFACE -fsanitize=address,undefined)
endif()
if(OVRA_TSAN)
  if(OVRA_SANITIZE)
    message(FATAL_ERROR "OVRA_TSAN and OVRA_SANITIZE cannot be combined")
  endif()
  # TSan does not model atomic_thread_fence, which Asio's fenced blocks use
  # around handler calls; the scheduler's own mutex already orders a handler
  # after its post, and that is what TSan sees once the fences are gone.
  target_compile_options(ovra_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_compile_definitions(ovra_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(ovra_options INTERFACE -fsanitize=thread)
endif()
if(OVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OVRA_FUZZ needs clang (libFuzzer)")
  endif()
  # Every library is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (tests/fuzz).
  # -g0: clang 14 cannot emit debug information for the coroutines of the
  # WeCom client ("Cannot represent a difference across sections"); crash
  # reports still name the functions.
  target_compile_options(ovra_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g0)
  target_link_options(ovra_options INTERFACE -fsanitize=address,undefined)
endif()

# Test helper: add a GoogleTest executable and register its cases with CTest.
# ovra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
function(ovra_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ovra_options ${T_LIBS} test_support GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "OVRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
