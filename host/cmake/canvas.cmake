# The labeling canvases VoxmarkPlot and PixmarkPlot and their widget-free tool engine.
add_library(zolvix_canvas SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/labeltools.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/labeltools.cpp)
target_include_directories(zolvix_canvas PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(zolvix_canvas PUBLIC nd common Qt6::Widgets PRIVATE opencv::imgproc)
# OpenCV's headers use enum arithmetic that C++20 deprecates.
target_compile_options(zolvix_canvas PRIVATE -Wno-deprecated-enum-enum-conversion)
