# Kit frameworks: one shared object per framework, laid out as the application
# ships them.
#
# cw_add_framework(<target> INSTALL_NAME <name> SHIPPED <folder>
#                  [SOURCES src...] [LINKS framework-target...] [ROOT dir])
#
#   - the object is <ROOT>/<folder>.framework/Versions/A/<name> (ROOT defaults to
#     <build>/frameworks); its file name and SONAME are the install name, so every
#     framework that links it records NEEDED <name>;
#   - for each framework in LINKS, RUNPATH gets two entries, the dependency's
#     install-name folder and its shipped folder, both relative to $ORIGIN: the
#     first resolves inside a kit folder of install-name links, the second next to
#     the shipped folders (also when the object was opened through such a link,
#     because the kernel resolves ".." after following the link);
#   - symbols are hidden unless marked CW_EXPORT; undefined symbols are link errors;
#   - its own SOURCES see the kit's ground only (cw_kit_ground); the kit folders
#     bring their code as object libraries (cmake/cw_kit_folder.cmake);
#   - every library on the link line stays NEEDED, whether or not an optimised
#     build happens to use one of its symbols (the toolchain links --as-needed
#     by default): the kit folder's loading and the tools rely on each framework
#     in LINKS being loaded with the one that declares it.
#
# Resources go to Versions/A/Resources/ with cw_framework_resources(). The
# target's properties CW_INSTALL_NAME, CW_SHIPPED, CW_FRAMEWORK_BUNDLE (the
# .framework folder) and CW_FRAMEWORK_DIR (its Versions/A) name the pieces for
# later lookups (test kits, tests).
function(cw_add_framework target)
  cmake_parse_arguments(F "" "INSTALL_NAME;SHIPPED;ROOT" "SOURCES;LINKS" ${ARGN})
  if(NOT F_INSTALL_NAME OR NOT F_SHIPPED)
    message(FATAL_ERROR "cw_add_framework(${target}): INSTALL_NAME and SHIPPED are required")
  endif()
  if(NOT F_ROOT)
    set(F_ROOT ${CMAKE_BINARY_DIR}/frameworks)
  endif()
  set(dir ${F_ROOT}/${F_SHIPPED}.framework/Versions/A)

  add_library(${target} SHARED ${F_SOURCES})
  set(runpath "")
  foreach(dep ${F_LINKS})
    get_target_property(dep_install ${dep} CW_INSTALL_NAME)
    get_target_property(dep_shipped ${dep} CW_SHIPPED)
    if(NOT dep_install OR NOT dep_shipped)
      message(FATAL_ERROR "cw_add_framework(${target}): ${dep} is not a framework defined before it")
    endif()
    list(APPEND runpath
      "$ORIGIN/../../../${dep_install}.framework/Versions/A"
      "$ORIGIN/../../../${dep_shipped}.framework/Versions/A")
  endforeach()
  list(REMOVE_DUPLICATES runpath)

  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ""
    OUTPUT_NAME ${F_INSTALL_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    # Only the $ORIGIN entries: no build-tree paths of CMake's own.
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${runpath}"
    CW_INSTALL_NAME ${F_INSTALL_NAME}
    CW_SHIPPED ${F_SHIPPED}
    CW_FRAMEWORK_BUNDLE ${F_ROOT}/${F_SHIPPED}.framework
    CW_FRAMEWORK_DIR ${dir})
  target_link_options(${target} PRIVATE LINKER:--enable-new-dtags LINKER:--no-as-needed)
  # Every symbol resolved at link time, except in the fuzzing build, whose
  # coverage and sanitizer hooks live in the fuzz program itself.
  if(NOT TB_FUZZ)
    target_link_options(${target} PRIVATE LINKER:-z,defs)
  endif()
  target_link_libraries(${target} PRIVATE cw_kit_ground ${F_LINKS})
endfunction()

# cw_framework_resources(<target> file-or-folder...): copied into the framework's
# Versions/A/Resources/ after each build of the target.
function(cw_framework_resources target)
  get_target_property(dir ${target} CW_FRAMEWORK_DIR)
  foreach(item ${ARGN})
    get_filename_component(name ${item} NAME)
    if(IS_DIRECTORY ${item})
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${item} ${dir}/Resources/${name})
    else()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${item} ${dir}/Resources/${name})
    endif()
  endforeach()
endfunction()
