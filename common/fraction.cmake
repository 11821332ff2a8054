# tb_fraction: exact rationals and the runtime's bounded-denominator approximation.
add_library(tb_fraction STATIC fraction.cpp)
target_include_directories(tb_fraction PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_fraction PUBLIC tb_common)

tb_add_test(NAME tb_fraction_test SOURCES fraction_test.cpp LIBS tb_fraction)
