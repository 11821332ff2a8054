# tb_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [PREFIX p])
# A GoogleTest executable registered with CTest; skipped when tests are off.
# PREFIX goes before every CTest test name (for example "mf_audio.").
function(tb_add_test)
  cmake_parse_arguments(T "" "NAME;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TB_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # Listed when CTest starts, not right after the link: a job forked meanwhile by the
  # parallel build can hold the new file open for writing ("Text file busy").
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS "${T_LABELS}")
endfunction()

# tb_add_benchmark(NAME name SOURCES a.cpp ... LIBS lib ...)
# A Google Benchmark executable; only built in the benchmark build.
function(tb_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TB_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tb_add_fuzzer(NAME name SOURCES a.cpp ... LIBS lib ...)
# A libFuzzer target; only built in the fuzzing build (scripts/fuzz configures
# it with clang and the sanitizers).
function(tb_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TB_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/common/fuzz)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
