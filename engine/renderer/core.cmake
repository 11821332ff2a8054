# tb_renderer_core: time axis, chord grid, slash notation, theory, note values,
# melody rows and measure elements of the chart renderer.
add_library(tb_renderer_core STATIC core_stub.cpp)
target_include_directories(tb_renderer_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_renderer_core PUBLIC tb_common tb_fraction PRIVATE tb_bass_aware_chords)
