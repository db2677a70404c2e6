# Everything of the extension that shows something: the Designer forms, the side panel's lists
# and dialogs, the labeling panels, the loader dialogs, the 3-D view, the workbench window with
# its dialog service, and the extension entry. Built on the session and the core.
set(_d ${CMAKE_CURRENT_LIST_DIR}/..)
add_library(voxmark_ui SHARED
  # Extension entry (extension class and boot shell), the window and its dialog service.
  ${_d}/PluginEntry.h ${_d}/PluginEntry.cpp
  ${_d}/WorkbenchWindow.h ${_d}/WorkbenchWindow_p.h ${_d}/WorkbenchWindow.cpp
  ${_d}/WorkbenchWindow_setup.cpp ${_d}/WorkbenchWindow_fanout.cpp
  ${_d}/WorkbenchWindow_icons.cpp ${_d}/WorkbenchWindow_tools.cpp ${_d}/WorkbenchWindow_editing.cpp
  ${_d}/WorkbenchWindow_loading.cpp ${_d}/WorkbenchWindow_labelmaps.cpp
  ${_d}/WorkbenchWindow_volumelist.cpp
  ${_d}/WorkbenchWindow_dragdrop.cpp
  ${_d}/WorkbenchWindow_unsaved.cpp
  ${_d}/file_types_host.h
  ${_d}/ui/panels/measurement_table_model.h ${_d}/ui/panels/measurement_table_model.cpp
  ${_d}/ui/actions/DialogService.h ${_d}/ui/actions/DialogService.cpp
  ${_d}/ui/actions/drop_import.h ${_d}/ui/actions/drop_import.cpp
  ${_d}/ui/actions/host_link.h ${_d}/ui/actions/host_link.cpp
  ${_d}/ui/actions/curve_file.h ${_d}/ui/actions/curve_file.cpp
  ${_d}/ui/actions/map_actions.h ${_d}/ui/actions/map_actions.cpp
  ${_d}/ui/actions/volume_list_actions.h ${_d}/ui/actions/volume_list_actions.cpp
  ${_d}/ui/actions/open_volume.h ${_d}/ui/actions/open_volume.cpp
  ${_d}/ui/actions/volume_loading.h ${_d}/ui/actions/volume_loading.cpp
  ${_d}/ui/actions/loader_settings_action.h ${_d}/ui/actions/loader_settings_action.cpp
  # The slot guard, shared by the bindings, the actions and the views.
  ${_d}/ui/slot_guard.h ${_d}/ui/slot_guard.cpp
  # Modal dialogs that give their window the activation back.
  ${_d}/ui/modal_run.h ${_d}/ui/modal_run.cpp
  # Bindings of panels to the session's state.
  ${_d}/ui/bind/toolbox_binding.h ${_d}/ui/bind/toolbox_binding.cpp
  ${_d}/ui/bind/boundary_binding.h ${_d}/ui/bind/boundary_binding.cpp
  ${_d}/ui/bind/map_list_binding.h ${_d}/ui/bind/map_list_binding.cpp
  ${_d}/ui/bind/canvas_bindings.h ${_d}/ui/bind/canvas_bindings.cpp
  ${_d}/ui/bind/view_bindings.h ${_d}/ui/bind/view_bindings.cpp
  ${_d}/ui/bind/side_panel_bindings.h ${_d}/ui/bind/side_panel_bindings.cpp
  ${_d}/ui/bind/undo_key_relay.h ${_d}/ui/bind/undo_key_relay.cpp
  ${_d}/ui/bind/enface_press_gate.h ${_d}/ui/bind/enface_press_gate.cpp
  # Designer forms (SliceOverlayPanel/SliceOverlayPanel.h tells how the two FormLabler forms,
  # this one and offered/StackOverlayPanel, live side by side).
  ${_d}/BrushPanel.ui ${_d}/BrushPanel.h ${_d}/BrushPanel.cpp
  ${_d}/SurfacePanel.ui ${_d}/SurfacePanel.h ${_d}/SurfacePanel.cpp
  ${_d}/SidebarPanel.ui ${_d}/SidebarPanel.h ${_d}/SidebarPanel.cpp
  ${_d}/SliceOverlayPanel/SliceOverlayPanel.ui ${_d}/SliceOverlayPanel/SliceOverlayPanel.h
  ${_d}/SliceOverlayPanel/SliceOverlayPanel.cpp
  ${_d}/LabelCreatePanel/LabelCreatePanel.ui ${_d}/LabelCreatePanel/LabelCreatePanel.h
  ${_d}/LabelCreatePanel/LabelCreatePanel.cpp
  ${_d}/LabelEditPanel/LabelEditPanel.ui ${_d}/LabelEditPanel/LabelEditPanel.h
  ${_d}/LabelEditPanel/LabelEditPanel.cpp
  ${_d}/DialogLoadVolumData/ImportStackPanel.ui ${_d}/DialogLoadVolumData/ImportStackPanel.h
  ${_d}/DialogLoadVolumData/ImportStackPanel.cpp
  # The side panel's label and label-map lists, the add-label and modify-label dialogs, the
  # image-list import dialog.
  ${_d}/LabelListTree.h ${_d}/LabelListTree.cpp
  ${_d}/MapListTree.h ${_d}/MapListTree.cpp
  ${_d}/LabelEditDialog.h ${_d}/LabelEditDialog.cpp
  ${_d}/LabelCreatePanel/LabelCreateDialog.h ${_d}/LabelCreatePanel/LabelCreateDialog.cpp
  ${_d}/DialogLoadVolumData/StackImportDialog.h ${_d}/DialogLoadVolumData/StackImportDialog.cpp
  # The labeling panels: the volume panel StackCanvas (roles "oct" and "octa") and the en-face
  # panel SliceCanvas, each wrapping a host labeling canvas under the FormLabler control strip.
  ${_d}/ui/panels/panel_host.h
  ${_d}/ui/panels/plot_source.h
  ${_d}/StackOverlayPanel/StackCanvas.h ${_d}/StackOverlayPanel/StackCanvas.cpp
  ${_d}/SliceOverlayPanel/SliceCanvas.h ${_d}/SliceOverlayPanel/SliceCanvas.cpp
  ${_d}/ui/panels/panel_support.h ${_d}/ui/panels/panel_support.cpp
  # Loader scripts: their folder and template, the function store, the field picker, the
  # package's text helpers; the loader settings dialog and the script editor with its load test.
  ${_d}/utils/loader_script_home.h ${_d}/utils/loader_script_home.cpp
  ${_d}/utils/script_function_store.h ${_d}/utils/script_function_store.cpp
  ${_d}/utils/field_picker_dialog.h ${_d}/utils/field_picker_dialog.cpp
  ${_d}/utils/utils.h ${_d}/utils/utils.cpp
  ${_d}/DialogCustomLoader/loader_settings.h ${_d}/DialogCustomLoader/loader_settings.cpp
  ${_d}/DialogCustomLoader/loader_runner.h ${_d}/DialogCustomLoader/loader_runner.cpp
  ${_d}/DialogCustomLoader/loader_script_editor.h ${_d}/DialogCustomLoader/loader_script_editor.cpp
  ${_d}/DialogCustomLoader/loader_binding_dialog.h ${_d}/DialogCustomLoader/loader_binding_dialog.cpp
  # Shared utilities: paths, contrast window.
  ${_d}/utils/fs_locations.h ${_d}/utils/fs_locations.cpp
  ${_d}/utils/contrast_limits.h ${_d}/utils/contrast_limits.cpp
  # The 3-D label view: the widget, the scene behind it and the Qt 6 widgets that host a VTK
  # render window (VTK's own Qt module is built on Qt 5 and is never linked).
  ${_d}/VoxelSceneView.h ${_d}/VoxelSceneView.cpp
  ${_d}/ui/view3d/voxel_scene.h ${_d}/ui/view3d/voxel_scene.cpp
  ${_d}/ui/view3d/vtk_gl_view.h ${_d}/ui/view3d/vtk_gl_view.cpp
  # Modules the extension ships for host tools and other panels but does not use itself: the
  # icon store, the older main-window interface, the colour-map menu, the plain table model
  # and the control-strip variant without the projection selector.
  ${_d}/offered/GlyphStore.h ${_d}/offered/GlyphStore.cpp
  ${_d}/offered/host_adapter.h ${_d}/offered/host_adapter.cpp
  ${_d}/offered/plot_extras.h ${_d}/offered/plot_extras.cpp
  ${_d}/offered/table_model.h ${_d}/offered/table_model.cpp
  ${_d}/offered/StackOverlayPanel.ui ${_d}/offered/StackOverlayPanel.h
  ${_d}/offered/StackOverlayPanel.cpp
)
target_include_directories(voxmark_ui PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_ui
  PUBLIC voxmark_io voxmark_session voxmark_core zolvix_sdk zolvix_widgets zolvix_fileio zolvix_canvas
         plotkit pyloader nd common Qt6::Widgets Qt6::OpenGLWidgets ${VTK_LIBRARIES}
  PRIVATE ${CMAKE_DL_LIBS} PkgConfig::XCB)
# The loader runner takes the window manager's close requests on X11 (through Qt's connection).
target_compile_definitions(voxmark_ui PRIVATE VOXMARK_HAS_XCB)
set_target_properties(voxmark_ui PROPERTIES AUTOMOC ON)
voxmark_use_forms(voxmark_ui)
voxmark_add_icons(voxmark_ui window windowIcon brushON changeLabel thresholdLow thresholdUp
  thresholdRange reset OFF ON run run-disabled transpose-on transpose-off expand collapse)
voxmark_add_icons(voxmark_ui lists selected_off selected_on edit remove)
voxmark_add_icons(voxmark_ui panels show hide link unlink)
voxmark_add_icons(voxmark_ui view3d reset)
voxmark_add_icons(voxmark_ui glyphs windowIcon user settings explorer extension)
# Registers VTK's object-factory overrides (OpenGL renderer, volume mappers, styles) for the
# 3-D view the window builds.
vtk_module_autoinit(TARGETS voxmark_ui MODULES ${VTK_LIBRARIES})
# The 3-D scene includes VTK's GLEW header, which must come before any gl.h; in a unity batch
# the Qt OpenGL headers of the sources before it would come first. It is compiled on its own.
set_source_files_properties(${_d}/ui/view3d/voxel_scene.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
