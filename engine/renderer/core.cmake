# tb_renderer_core: time axis, chord grid, slash notation, theory, note values,
# melody rows and measure elements of the chart renderer.
add_library(tb_renderer_core STATIC
  core/time_axis.cpp
  core/chord_grid.cpp
  core/slashes.cpp
  core/theory.cpp
  core/melody.cpp
  core/measure.cpp)
target_include_directories(tb_renderer_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_renderer_core PUBLIC tb_common tb_fraction tb_bass_aware_chords PRIVATE tb_files)

tb_add_test(NAME renderer_core_test
  SOURCES
    core/time_axis_test.cpp
    core/chord_grid_test.cpp
    core/slashes_test.cpp
    core/theory_test.cpp
    core/melody_test.cpp
    core/measure_test.cpp
    core/pipeline_test.cpp
  LIBS tb_renderer_core)

tb_add_benchmark(NAME renderer_core_bench SOURCES core/measures_bench.cpp LIBS tb_renderer_core)
