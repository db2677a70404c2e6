# The Qt plugin the zolvix host loads from bin/extensions.
add_library(zolvix_ext_voxmark MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/voxmark_plugin.cpp)
target_link_libraries(zolvix_ext_voxmark PRIVATE voxmark_ui)
set_target_properties(zolvix_ext_voxmark PROPERTIES
  PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${VOXMARK_EXTENSIONS_DIR})
add_dependencies(zolvix zolvix_ext_voxmark)
