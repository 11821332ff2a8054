# tb_joint_space: the joint beat and metre state space shared by the engine's rhythm
# decoder and the kit's metre decoders. Standard library only and position-independent,
# so the kit's shared libraries can link it.
add_library(tb_joint_space STATIC joint_space.cpp)
target_include_directories(tb_joint_space PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
set_target_properties(tb_joint_space PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_joint_space_test SOURCES joint_space_test.cpp LIBS tb_joint_space)
if(TB_TESTS)
  # Fails to link if the library ever stops being position-independent.
  add_library(tb_joint_space_pic_check SHARED joint_space_pic_check.cpp)
  target_link_libraries(tb_joint_space_pic_check PRIVATE tb_joint_space)
endif()
