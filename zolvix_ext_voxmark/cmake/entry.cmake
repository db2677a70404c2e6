# The extension entry (extension class and boot shell) and the workbench window.
add_library(voxmark_entry SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/PluginEntry.h ${CMAKE_CURRENT_SOURCE_DIR}/PluginEntry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/WorkbenchWindow.h ${CMAKE_CURRENT_SOURCE_DIR}/WorkbenchWindow.cpp)
target_include_directories(voxmark_entry PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_entry PUBLIC voxmark_utils zolvix_sdk nd common Qt6::Widgets)
