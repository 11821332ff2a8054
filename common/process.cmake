# tb_process: child programs from argument vectors, with an explicit environment,
# captured output and a deadline that kills the child's whole process group.
add_library(tb_process STATIC process.cpp)
target_include_directories(tb_process PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_process PUBLIC tb_common)

tb_add_test(NAME tb_process_test SOURCES process_test.cpp LIBS tb_process)
