# tb_fft: the project's one real FFT, on FFTW3 (single and double precision).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TB_FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)

add_library(tb_fft STATIC fft.cpp)
target_include_directories(tb_fft PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_fft PUBLIC tb_common PRIVATE PkgConfig::TB_FFTW3)

tb_add_test(NAME tb_fft_test SOURCES fft_test.cpp LIBS tb_fft)
