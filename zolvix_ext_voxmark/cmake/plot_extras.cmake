# Plot helpers on top of the plotkit toolkit (the colour-map menu with a parent-first constructor).
add_library(voxmark_plot_extras SHARED
  ${CMAKE_CURRENT_LIST_DIR}/../utils/plot_extras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../utils/plot_extras.h)
target_include_directories(voxmark_plot_extras PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_plot_extras PUBLIC plotkit Qt6::Widgets)
