# TBBassAwareChords: chord timeline text, chord labels and the bass-aware combiner.
add_library(tb_bass_aware_chords STATIC bass_aware_chords.cpp)
target_include_directories(tb_bass_aware_chords PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_bass_aware_chords PUBLIC tb_common)

# Run as a program, the module runs its self-check.
add_executable(TBBassAwareChords bass_aware_chords_main.cpp)
target_link_libraries(TBBassAwareChords PRIVATE tb_bass_aware_chords)

tb_add_test(NAME bass_aware_chords_test SOURCES bass_aware_chords_test.cpp LIBS tb_bass_aware_chords)
if(TB_TESTS)
  add_test(NAME TBBassAwareChords.self_check COMMAND TBBassAwareChords)
  set_tests_properties(TBBassAwareChords.self_check PROPERTIES
    PASS_REGULAR_EXPRESSION "^TBBassAwareChords self-check passed\n$")
endif()
tb_add_benchmark(NAME bass_aware_chords_bench SOURCES bass_aware_chords_bench.cpp LIBS tb_bass_aware_chords)
