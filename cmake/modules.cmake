# Helpers that let each module folder declare itself in a few lines, so that
# modules can be added without touching a central list.

function(kv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(KV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KV_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Every library is instrumented for coverage and checked by the sanitizers;
  # only the harness programs link the fuzzer's own main. clang 14 cannot emit
  # the function-type check's prologue for split coroutine frames (the bridge's
  # awaitables), so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kv_module(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
# Builds the static library kv_NAME from every .cpp of the calling folder
# (recursively). Headers are included as "NAME/file.h" from src/.
function(kv_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(kv_${name} STATIC ${srcs})
    target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    kv_warnings(kv_${name})
  else()
    add_library(kv_${name} INTERFACE)
    target_include_directories(kv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# kv_tests(NAME DEPS targets...)
# One GoogleTest program test_NAME from every .cpp of the calling folder.
function(kv_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS;ENV" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Fuzz harnesses (fuzz/*_fuzz.cpp), desktop tests (desktop/) and the
  # helper programs tests run (programs/) are programs of their own.
  list(FILTER srcs EXCLUDE REGEX "(^|/)(fuzz|desktop|programs)/")
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} kv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  kv_warnings(test_${name})
  set(props)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} TIMEOUT 300)
endfunction()

function(kv_add_module_dirs root)
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
