# tb_engine_core: configuration, compatibility folder, job status store, names, multipart forms.
find_package(ICU REQUIRED COMPONENTS uc)

add_library(tb_engine_core STATIC
  config.cpp
  job_status.cpp
  multipart.cpp
  names.cpp
  paths.cpp)
target_include_directories(tb_engine_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tb_engine_core PUBLIC tb_common tb_bass_aware_chords Threads::Threads PRIVATE ICU::uc)

tb_add_test(NAME engine_core_test
  SOURCES config_test.cpp job_status_test.cpp multipart_test.cpp names_test.cpp
  LIBS tb_engine_core)
