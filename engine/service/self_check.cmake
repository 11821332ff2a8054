# The engine's built-in self-check (part of tb_engine_http, run by TBServer --self-check).
pkg_check_modules(TB_SELF_CHECK_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_sources(tb_engine_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/self_check.cpp)
# The checks reach the steps' helpers too: the chord service's reply conversion.
target_link_libraries(tb_engine_http PRIVATE tb_files tb_pipeline_detail PkgConfig::TB_SELF_CHECK_SNDFILE)

# TBServer --self-check as it runs in CI, and its failures.
if(TB_TESTS)
  tb_add_test(NAME self_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_check_test.cpp LIBS tb_process tb_files)
  target_compile_definitions(self_check_test PRIVATE TB_SERVER="$<TARGET_FILE:TBServer>")
  add_dependencies(self_check_test TBServer)
endif()
