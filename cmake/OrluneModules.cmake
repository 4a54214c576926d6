# The programs' modules, each a library whose include root holds nothing but
# its own folder. An #include "orlune/capture/..." then resolves only in a
# library that links the capture module, so an include that points up the
# module graph (orlune: common <- capture <- net <- app, all above platform;
# tavrin: common <- recording, playback <- receiving <- web <- main), or from
# one program into the other, does not build.

# Gives `target` the include root of the source folder `folder` (relative to
# the project), under the folder's path: "orlune/capture/...",
# "tavrin/playback/...".
function(orlune_include_root target folder)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT failed)
    if(failed)
      # A host without symbolic links builds, without the boundary check.
      message(WARNING "No include root for ${folder} (${failed}): module boundaries unchecked")
      set(root ${PROJECT_SOURCE_DIR})
    endif()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# orlune_module(NAME FOLDER [SOURCES file...] [DEPENDS target...]): a static
# library of the folder's sources (an interface library when it has none)
# that may use only the modules it DEPENDS on.
function(orlune_module name folder)
  cmake_parse_arguments(MODULE "" "" "SOURCES;DEPENDS" ${ARGN})
  if(MODULE_SOURCES)
    add_library(${name} STATIC ${MODULE_SOURCES})
    target_link_libraries(${name} PUBLIC ${MODULE_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${MODULE_DEPENDS})
  endif()
  orlune_include_root(${name} ${folder})
endfunction()
