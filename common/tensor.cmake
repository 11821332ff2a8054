# tb_tensor: typed n-dimensional arrays for network inputs, outputs and activations.
add_library(tb_tensor STATIC tensor.cpp)
target_include_directories(tb_tensor PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_tensor PUBLIC tb_common)
set_target_properties(tb_tensor PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_tensor_test SOURCES tensor_test.cpp LIBS tb_tensor)
