# tb_renderer: the chart renderer program's units (command line, beat grid and
# lyrics readers, melody input, score document, self-check) and the program.
add_library(tb_renderer STATIC
  command_line.cpp
  melody_cleanup.cpp
  program_detail.cpp
  score_document.cpp
  self_check.cpp)
target_include_directories(tb_renderer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_renderer PUBLIC tb_renderer_core tb_common PRIVATE tb_files)

add_executable(tb_grid_renderer grid_renderer_main.cpp)
target_link_libraries(tb_grid_renderer PRIVATE tb_renderer)

tb_add_test(NAME renderer_melody_test SOURCES melody_cleanup_test.cpp LIBS tb_renderer)
tb_add_test(NAME renderer_command_line_test SOURCES command_line_test.cpp LIBS tb_renderer)
tb_add_test(NAME renderer_self_check_test SOURCES self_check_test.cpp LIBS tb_renderer)

if(TB_TESTS)
  find_package(pugixml REQUIRED)
  tb_add_test(NAME renderer_score_document_test SOURCES score_document_test.cpp LIBS tb_renderer pugixml::pugixml)

  # The committed example rendered by the program, read back with an XML parser
  # and with the MuseScore 4 engine (npm webmscore, run by Node; a PNG of the
  # first page lands in <build>/score-check/ for a person to look at).
  find_program(TB_NODE node)
  if(NOT TB_NODE)
    set(TB_NODE node)
  endif()
  tb_add_test(NAME renderer_example_test SOURCES example_test.cpp LIBS tb_process pugixml::pugixml nlohmann_json::nlohmann_json)
  target_compile_definitions(renderer_example_test PRIVATE
    TB_GRID_RENDERER="$<TARGET_FILE:tb_grid_renderer>"
    TB_RENDERER_EXAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/examples"
    TB_SCORE_CHECK_DIR="${PROJECT_SOURCE_DIR}/tools/score-check"
    TB_SCORE_CHECK_OUT="${CMAKE_BINARY_DIR}/score-check"
    TB_NODE="${TB_NODE}")
  add_dependencies(renderer_example_test tb_grid_renderer)

  add_test(NAME tb_grid_renderer.self_check COMMAND tb_grid_renderer --self-check)
  set_tests_properties(tb_grid_renderer.self_check PROPERTIES PASS_REGULAR_EXPRESSION "^self-check ok\n$")
endif()

tb_add_fuzzer(NAME renderer_inputs_fuzz SOURCES fuzz/inputs_fuzz.cpp LIBS tb_renderer)
