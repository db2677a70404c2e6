# The 3D label view: the widget, the scene behind it and the Qt 6 widgets that host a VTK
# render window (VTK's own Qt module is built on Qt 5 and is never linked).
set(_d ${CMAKE_CURRENT_SOURCE_DIR})
add_library(voxmark_view3d SHARED
  ${_d}/VoxelSceneView.h ${_d}/VoxelSceneView.cpp
  ${_d}/voxel_scene.h ${_d}/voxel_scene.cpp
  ${_d}/vtk_gl_view.h ${_d}/vtk_gl_view.cpp)
target_include_directories(voxmark_view3d PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_view3d
  PUBLIC nd common Qt6::Widgets Qt6::OpenGLWidgets ${VTK_LIBRARIES}
  PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(voxmark_view3d PROPERTIES AUTOMOC ON)
voxmark_add_icons(voxmark_view3d view3d reset)
# Registers VTK's object-factory overrides (OpenGL renderer, volume mappers, styles).
vtk_module_autoinit(TARGETS voxmark_view3d MODULES ${VTK_LIBRARIES})
