# sound_utils, continued: in-process stem separation on the network runner.
find_package(yaml-cpp REQUIRED)

target_sources(sound_utils PRIVATE sound_utils_separate.cpp sound_utils_mask_model.cpp sound_utils_wiener.cpp)
target_link_libraries(sound_utils PUBLIC tb_tensor PRIVATE tb_network yaml-cpp)
# The Wiener step's complex products meet no infinities; without this every one is a library call.
# Clang takes the flag only from version 18 on, so it is asked for, not assumed.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcx-limited-range TB_HAVE_CX_LIMITED_RANGE)
if(TB_HAVE_CX_LIMITED_RANGE)
  set_source_files_properties(sound_utils_wiener.cpp PROPERTIES COMPILE_OPTIONS -fcx-limited-range)
endif()

# The separator program the engine's separation step reaches through its demucs component.
add_executable(tb_stem_separator stem_separator_main.cpp)
target_link_libraries(tb_stem_separator PRIVATE sound_utils)

tb_add_test(NAME stem_separation_test SOURCES stem_separation_test.cpp sound_utils_wiener_test.cpp
  LIBS sound_utils tb_network tb_process PkgConfig::TB_SNDFILE Threads::Threads)
if(TB_TESTS)
  target_compile_definitions(stem_separation_test PRIVATE
    TB_SEPARATOR_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/separator"
    TB_SHIPPED_SEPARATOR="${PROJECT_SOURCE_DIR}/models/demucs"
    TB_STEM_SEPARATOR="$<TARGET_FILE:tb_stem_separator>")
  add_dependencies(stem_separation_test tb_stem_separator)
endif()
tb_add_benchmark(NAME stem_separation_bench SOURCES stem_separation_bench.cpp LIBS sound_utils PkgConfig::TB_SNDFILE)
if(TB_BENCHMARKS)
  target_compile_definitions(stem_separation_bench PRIVATE TB_SHIPPED_SEPARATOR="${PROJECT_SOURCE_DIR}/models/demucs")
endif()
