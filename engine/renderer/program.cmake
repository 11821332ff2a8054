# tb_renderer: the chart renderer program's units (command line, beat grid and
# lyrics readers, melody input, score document, self-check) and the program.
add_library(tb_renderer STATIC
  command_line.cpp
  melody_cleanup.cpp
  program_detail.cpp
  score_document.cpp
  self_check.cpp)
target_include_directories(tb_renderer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_renderer PUBLIC tb_renderer_core tb_common)

add_executable(tb_grid_renderer grid_renderer_main.cpp)
target_link_libraries(tb_grid_renderer PRIVATE tb_renderer)

tb_add_test(NAME renderer_melody_test SOURCES melody_cleanup_test.cpp LIBS tb_renderer)
tb_add_test(NAME renderer_command_line_test SOURCES command_line_test.cpp LIBS tb_renderer)

if(TB_TESTS)
  find_package(pugixml REQUIRED)
  tb_add_test(NAME renderer_score_document_test SOURCES score_document_test.cpp LIBS tb_renderer pugixml::pugixml)
endif()
