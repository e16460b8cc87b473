# libFuzzer harnesses: tests/<module>/fuzz/<name>_fuzz.cpp, each defining
# LLVMFuzzerTestOneInput, becomes the program fuzz_<name> linking kv_<module>
# (the first folder under tests/ names the module; "app" brings every module).
# Its seed corpus is tests/<module>/fuzz/<name>_corpus/. scripts/fuzz.sh
# builds them all (target kv_fuzzers) and runs each for a while.
file(GLOB_RECURSE kv_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_fuzz.cpp)
add_custom_target(kv_fuzzers)
set(kv_fuzz_list "")
foreach(src ${kv_fuzz_sources})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  string(REGEX MATCH "^[^/]+" module ${rel})
  get_filename_component(fname ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${fname})
  get_filename_component(dir ${src} DIRECTORY)
  add_executable(fuzz_${name} ${src})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_libraries(fuzz_${name} PRIVATE kv_${module})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  kv_warnings(fuzz_${name})
  add_dependencies(kv_fuzzers fuzz_${name})
  string(APPEND kv_fuzz_list "fuzz_${name} ${dir}/${name}_corpus\n")
endforeach()
# The harnesses and their corpora, one per line, for scripts/fuzz.sh.
file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${kv_fuzz_list}")
