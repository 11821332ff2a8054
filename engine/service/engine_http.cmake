# tb_engine_http: the HTTP handler on cpp-httplib; TBServer: the engine program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_library(tb_engine_http STATIC
  connections.cpp
  http.cpp
  http_routes.cpp)
target_include_directories(tb_engine_http PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tb_engine_http PUBLIC tb_engine_core PRIVATE tb_pipeline tb_structure tb_files PkgConfig::CPP_HTTPLIB OpenSSL::Crypto)

add_executable(TBServer server_main.cpp)
target_link_libraries(TBServer PRIVATE tb_engine_http)
# The layout the render route runs from: the renderer and its entry script beside the program.
add_dependencies(TBServer tb_grid_renderer tb_engine_components tb_stem_separator)

tb_add_test(NAME engine_http_test SOURCES http_test.cpp LIBS tb_engine_http tb_engine_testing PkgConfig::CPP_HTTPLIB)

# The engine's default models folder, <engine folder>/models, is the repository's models/
# (linked, so the networks committed there are used as they are, without a setting).
add_custom_target(tb_engine_models
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_SOURCE_DIR}/models ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/models
  VERBATIM)
add_dependencies(TBServer tb_engine_models)

if(TB_TESTS)
  target_compile_definitions(engine_http_test PRIVATE TB_SERVER_PROGRAM="$<TARGET_FILE:TBServer>")
  add_dependencies(engine_http_test TBServer)

  # The render road end to end: TBServer with stand-in components, the real renderer.
  find_package(pugixml REQUIRED)
  find_program(TB_NODE node)
  tb_add_test(NAME render_route_test SOURCES render_route_test.cpp
    LIBS tb_engine_http tb_pipeline tb_pipeline_testing pugixml::pugixml PkgConfig::CPP_HTTPLIB Threads::Threads)
  target_compile_definitions(render_route_test PRIVATE
    TB_SERVER="$<TARGET_FILE:TBServer>"
    TB_SCORE_CHECK_DIR="${PROJECT_SOURCE_DIR}/tools/score-check"
    TB_NODE="${TB_NODE}")
  add_dependencies(render_route_test TBServer)
endif()

# The service's helpers (detail/http.h) for its fuzz target.
add_library(tb_engine_http_detail INTERFACE)
target_include_directories(tb_engine_http_detail INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tb_engine_http_detail INTERFACE tb_engine_http)
tb_add_fuzzer(NAME query_fuzz SOURCES fuzz/query_fuzz.cpp LIBS tb_engine_http_detail)

tb_add_benchmark(NAME status_route_bench SOURCES status_route_bench.cpp LIBS tb_engine_http)
