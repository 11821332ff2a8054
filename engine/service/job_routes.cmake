# The stems, sections and structure routes end to end: TBServer with the stand-in
# separator and section analyser, and the stems route once with the shipped separator.
if(TB_TESTS)
  tb_add_test(NAME job_routes_test SOURCES job_routes_test.cpp
    LIBS tb_engine_http tb_pipeline tb_pipeline_testing PkgConfig::CPP_HTTPLIB Threads::Threads)
  target_compile_definitions(job_routes_test PRIVATE TB_SERVER="$<TARGET_FILE:TBServer>"
    TB_SHIPPED_SEPARATOR="${PROJECT_SOURCE_DIR}/models/demucs")
  add_dependencies(job_routes_test TBServer)
endif()
