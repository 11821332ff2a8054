# sound_utils: audio reading, resampling, 16-bit PCM conversion and pitch shifting.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TB_SNDFILE REQUIRED IMPORTED_TARGET sndfile)

add_library(sound_utils STATIC sound_file_reader.cpp sound_utils_io.cpp sound_utils_resample.cpp sound_utils_polyphase.cpp
  sound_utils_pitch.cpp sound_utils_vecmath.cpp)
# Square roots without errno stay vector instructions; no value changes.
set_source_files_properties(sound_utils_vecmath.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)
target_include_directories(sound_utils PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(sound_utils PUBLIC tb_common PRIVATE tb_fft tb_files tb_large_pages tb_process PkgConfig::TB_SNDFILE Threads::Threads)
if(WIN32)
  # The decoder read_audio turns to when the audio-file library fails.
  target_link_libraries(sound_utils PRIVATE mf_audio)
endif()

tb_add_test(NAME sound_utils_test SOURCES sound_utils_test.cpp sound_utils_detail_test.cpp sound_file_reader_test.cpp LIBS sound_utils tb_files PkgConfig::TB_SNDFILE tb_fft)
if(TB_TESTS)
  target_compile_definitions(sound_utils_test PRIVATE
    TB_SOUND_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/sound_utils")
endif()
tb_add_benchmark(NAME sound_utils_bench SOURCES sound_utils_bench.cpp LIBS sound_utils)
