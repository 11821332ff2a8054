# tb_common: error types, the runtime's number rules, the JSON text writer and UTF-8.
add_library(tb_common STATIC text.cpp utf8.cpp)
target_include_directories(tb_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tb_common PUBLIC nlohmann_json::nlohmann_json)
# Position-independent: tb_files, which the kit's shared libraries link, needs it.
set_target_properties(tb_common PROPERTIES POSITION_INDEPENDENT_CODE ON)

tb_add_test(NAME tb_common_test SOURCES text_test.cpp utf8_test.cpp LIBS tb_common)
