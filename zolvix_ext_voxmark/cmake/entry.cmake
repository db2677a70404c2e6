# The extension entry (extension class and boot shell) and the workbench window.
set(_d ${CMAKE_CURRENT_SOURCE_DIR})
add_library(voxmark_entry SHARED
  ${_d}/PluginEntry.h ${_d}/PluginEntry.cpp
  ${_d}/WorkbenchWindow.h ${_d}/WorkbenchWindow_p.h ${_d}/WorkbenchWindow.cpp
  ${_d}/WorkbenchWindow_setup.cpp ${_d}/WorkbenchWindow_fanout.cpp
  ${_d}/WorkbenchWindow_icons.cpp ${_d}/WorkbenchWindow_tools.cpp ${_d}/WorkbenchWindow_editing.cpp
  ${_d}/WorkbenchWindow_loading.cpp ${_d}/WorkbenchWindow_labelmaps.cpp
  ${_d}/WorkbenchWindow_volumelist.cpp
  ${_d}/WorkbenchWindow_dragdrop.cpp
  ${_d}/WorkbenchWindow_unsaved.cpp
  ${_d}/DialogService.h ${_d}/DialogService.cpp
)
target_include_directories(voxmark_entry PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_entry
  PUBLIC voxmark_utils zolvix_sdk nd common plotkit voxmark_forms voxmark_sidebar_form voxmark_lists
         voxmark_core voxmark_core voxmark_view3d voxmark_loader voxmark_loader_dialogs voxmark_panels zolvix_canvas voxmark_window_parts voxmark_session Qt6::Widgets)
set_target_properties(voxmark_entry PROPERTIES AUTOMOC ON)
voxmark_add_icons(voxmark_entry window windowIcon brushON changeLabel thresholdLow thresholdUp
  thresholdRange reset OFF ON run run-disabled transpose-on transpose-off expand collapse)
# The window builds the 3D view.
vtk_module_autoinit(TARGETS voxmark_entry MODULES ${VTK_LIBRARIES})
