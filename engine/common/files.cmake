# tb_files: scratch folders and files replaced whole through a temporary file and a rename.
add_library(tb_files STATIC files.cpp)
target_include_directories(tb_files PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_files PUBLIC tb_common)

tb_add_test(NAME tb_files_test SOURCES files_test.cpp LIBS tb_files)
