# vipagent_fuzz_target(NAME name SOURCES a.cpp... LIBS lib... CORPUS dir)
# Always builds NAME_replay with the normal compiler: it feeds every file of the corpus
# directory (and of CORPUS/../crashes when present) to LLVMFuzzerTestOneInput, and is run by
# CTest under the label "fuzz". With -DVIPAGENT_FUZZ=ON (clang-19) it also builds NAME_fuzz,
# the libFuzzer binary that scripts/fuzz runs for a set time.
function(vipagent_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
  add_test(NAME fuzz.${F_NAME} COMMAND ${F_NAME}_replay ${F_CORPUS})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz)
  if(VIPAGENT_FUZZ)
    add_executable(${F_NAME}_fuzz ${F_SOURCES})
    target_compile_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${F_NAME}_fuzz PRIVATE ${F_LIBS})
  endif()
endfunction()
