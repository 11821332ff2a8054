# tb_engine_core: configuration, compatibility folder, job status store, names, multipart forms.
add_library(tb_engine_core STATIC
  config.cpp
  job_status.cpp)
target_include_directories(tb_engine_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_engine_core PUBLIC tb_common tb_bass_aware_chords Threads::Threads)
