# The labeling canvases VoxmarkPlot and PixmarkPlot and their widget-free tool engine.
set(_canvas_dir ${CMAKE_CURRENT_LIST_DIR}/../zolvix/utils)
add_library(zolvix_canvas SHARED
  ${_canvas_dir}/labeltools.h
  ${_canvas_dir}/labeltools.cpp
  ${_canvas_dir}/labelcanvas.h
  ${_canvas_dir}/labelcanvas.cpp
  ${_canvas_dir}/voxmarkPlot.h
  ${_canvas_dir}/voxmarkPlot.cpp
  ${_canvas_dir}/pixmarkPlot.h
  ${_canvas_dir}/pixmarkPlot.cpp)
target_include_directories(zolvix_canvas PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(zolvix_canvas PUBLIC nd common plotkit Qt6::Widgets PRIVATE opencv::imgproc)
set_target_properties(zolvix_canvas PROPERTIES AUTOMOC ON)
# OpenCV's headers use enum arithmetic that C++20 deprecates.
target_compile_options(zolvix_canvas PRIVATE -Wno-deprecated-enum-enum-conversion)
