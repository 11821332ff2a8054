# Kit folders as floors: each folder of the kit sees only itself, the kit's
# ground and the floors it links, so an include of a higher floor fails to build.
#
# cw_kit_folder(<folder> [FLOORS <folder>...] [FRAMEWORK <target>] [SOURCES src...])
#
#   cw_kit_<name>          INTERFACE: the folder as its tests and the floors
#                          above see it (<name> is <folder> with '/' as '_').
#                          Its include root, <build>/kit-floors/<name>, holds
#                          one entry, kit/<folder>, a link to the source folder:
#                          `#include "kit/<folder>/x.h"` keeps its spelling, yet
#                          no other folder is reachable through it. It links the
#                          ground (cw_kit_ground) and cw_kit_<floor> for each
#                          floor in FLOORS, and carries include folders only:
#                          libraries go on the objects, so a floor above never
#                          picks up a link of one below.
#   cw_kit_<name>_objects  OBJECT, when FRAMEWORK is given: the folder's code,
#                          position independent and with hidden visibility as
#                          the frameworks build it, compiled with cw_kit_<name>
#                          and linked into FRAMEWORK. The shared object holds the
#                          same code as when it compiled the sources itself and
#                          exports the same CW_EXPORT symbols; the objects'
#                          PRIVATE libraries reach its link line.
#
# Subfolders add their sources with target_sources(cw_kit_<name>_objects ...).
# Tests beside a folder link cw_kit_<name> (never the objects, which the
# framework already holds) and the frameworks; their helpers live in the
# folder's testing/ folder, reached as kit/<folder>/testing/x.h.
#
# cw_kit_ground: kit/export.h (in a root of its own) and common/'s headers,
# the floor under every folder. cw_kit: every folder, for the programs and
# tools that stand above the kit.
#
# Why links and not the source tree: the repository root on the include path
# reaches every folder; roots of one link each reach exactly the folders a
# target links, and CMake's link graph is where the floors are written down.
# Includes that climb with ".." ("../x/y.h", "kit/a/../b/y.h") would step past
# the roots: configuring refuses them.

set(CW_KIT_FLOOR_ROOTS ${CMAKE_BINARY_DIR}/kit-floors)

# The root <build>/kit-floors/<name> with its one link kit/<entry> -> <original>.
function(_cw_kit_include_root name entry original)
  set(link ${CW_KIT_FLOOR_ROOTS}/${name}/kit/${entry})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${original} ${link} SYMBOLIC)
endfunction()

if(NOT TARGET cw_kit_ground)
  add_library(cw_kit_ground INTERFACE)
  _cw_kit_include_root(ground export.h ${PROJECT_SOURCE_DIR}/kit/export.h)
  target_include_directories(cw_kit_ground INTERFACE ${CW_KIT_FLOOR_ROOTS}/ground
    ${PROJECT_SOURCE_DIR}/common/include)
  add_library(cw_kit INTERFACE)
endif()

function(cw_kit_folder folder)
  cmake_parse_arguments(K "" "FRAMEWORK" "FLOORS;SOURCES" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  set(target cw_kit_${name})
  if(TARGET ${target})
    message(FATAL_ERROR "cw_kit_folder(${folder}): defined twice")
  endif()

  add_library(${target} INTERFACE)
  _cw_kit_include_root(${name} ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${target} INTERFACE ${CW_KIT_FLOOR_ROOTS}/${name})
  target_link_libraries(${target} INTERFACE cw_kit_ground)
  foreach(floor ${K_FLOORS})
    string(REPLACE "/" "_" floor_name ${floor})
    if(NOT TARGET cw_kit_${floor_name})
      message(FATAL_ERROR "cw_kit_folder(${folder}): floor ${floor} is not a kit folder defined before it")
    endif()
    target_link_libraries(${target} INTERFACE cw_kit_${floor_name})
  endforeach()
  target_link_libraries(cw_kit INTERFACE ${target})

  file(GLOB_RECURSE files ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(path ${files})
    file(STRINGS ${path} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
    if(climbing)
      message(FATAL_ERROR "${path}: an include climbs out with \"..\": ${climbing}")
    endif()
  endforeach()

  if(K_FRAMEWORK)
    add_library(${target}_objects OBJECT ${K_SOURCES})
    set_target_properties(${target}_objects PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target}_objects PUBLIC ${target})
    target_link_libraries(${K_FRAMEWORK} PRIVATE ${target}_objects)
  elseif(K_SOURCES)
    message(FATAL_ERROR "cw_kit_folder(${folder}): SOURCES need a FRAMEWORK to link them into")
  endif()
endfunction()
