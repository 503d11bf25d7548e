# norvel_fuzz_target(<name> SOURCES <files...> LIBRARIES <targets...>): a libFuzzer executable
# <name>_fuzz, part of the `norvel_fuzz` target, with a ctest test that runs its seed corpus once.
include_guard(GLOBAL)
add_custom_target(norvel_fuzz)

function(norvel_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name}_fuzz ${arg_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${arg_LIBRARIES})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  norvel_target_warnings(${name}_fuzz)
  add_dependencies(norvel_fuzz ${name}_fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(EXISTS ${corpus})
    add_test(NAME fuzz.${name}.corpus COMMAND ${name}_fuzz -runs=0 ${corpus})
  endif()
endfunction()
