# tb_network: the network runner, ONNX graphs on the CPU through OpenCV's dnn module.
# Position-independent, so shared libraries can link it.
# Debian's dnn package ships no CMake or pkg-config description: find the parts by hand.
find_path(TB_OPENCV_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(TB_OPENCV_CORE opencv_core REQUIRED)
find_library(TB_OPENCV_DNN opencv_dnn REQUIRED)

add_library(tb_network STATIC network.cpp)
target_include_directories(tb_network PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
# The library's headers trip our warnings; they are only seen by network.cpp.
target_include_directories(tb_network SYSTEM PRIVATE ${TB_OPENCV_INCLUDE_DIR})
target_link_libraries(tb_network PUBLIC tb_tensor PRIVATE ${TB_OPENCV_DNN} ${TB_OPENCV_CORE})
set_target_properties(tb_network PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_network_test SOURCES network_test.cpp LIBS tb_network)
if(TB_TESTS)
  target_compile_definitions(tb_network_test PRIVATE
    TB_NETWORK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/network")
endif()
