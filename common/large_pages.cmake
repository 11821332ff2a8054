# tb_large_pages: 2 MiB page advice for large fresh buffers (header only).
add_library(tb_large_pages INTERFACE)
target_include_directories(tb_large_pages INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
