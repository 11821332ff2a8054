# tb_files: scratch folders and files replaced whole through a temporary file and a rename.
# Position-independent, so the kit's shared libraries can link it (hidden there).
add_library(tb_files STATIC files.cpp)
target_include_directories(tb_files PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_files PUBLIC tb_common)
set_target_properties(tb_files PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_files_test SOURCES files_test.cpp LIBS tb_files)
