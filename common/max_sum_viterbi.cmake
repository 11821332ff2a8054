# tb_max_sum_viterbi: max-sum Viterbi over a dense class-transition table, shared by the
# engine's chord decoder and the kit's chord decoding. Standard library only, position-independent.
add_library(tb_max_sum_viterbi STATIC max_sum_viterbi.cpp)
target_include_directories(tb_max_sum_viterbi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
set_target_properties(tb_max_sum_viterbi PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_max_sum_viterbi_test SOURCES max_sum_viterbi_test.cpp LIBS tb_max_sum_viterbi)
