# sound_utils, continued: in-process stem separation on the network runner.
find_package(yaml-cpp REQUIRED)

target_sources(sound_utils PRIVATE sound_utils_separate.cpp sound_utils_mask_model.cpp)
target_link_libraries(sound_utils PUBLIC tb_tensor PRIVATE tb_network yaml-cpp)

tb_add_test(NAME stem_separation_test SOURCES stem_separation_test.cpp
  LIBS sound_utils tb_network PkgConfig::TB_SNDFILE Threads::Threads)
if(TB_TESTS)
  target_compile_definitions(stem_separation_test PRIVATE
    TB_SEPARATOR_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/separator")
endif()
tb_add_benchmark(NAME stem_separation_bench SOURCES stem_separation_bench.cpp LIBS sound_utils PkgConfig::TB_SNDFILE)
