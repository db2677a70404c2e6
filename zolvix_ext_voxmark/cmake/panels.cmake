# The labeling panels: the volume panel StackCanvas (roles "oct" and "octa") and the en-face
# panel SliceCanvas, each wrapping a host labeling canvas under the FormLabler control strip.
if(TARGET voxmark_forms AND TARGET zolvix_canvas)
  set(_d ${CMAKE_CURRENT_LIST_DIR}/..)
  add_library(voxmark_panels SHARED
    ${_d}/panel_host.h
    ${_d}/StackOverlayPanel/StackCanvas.h ${_d}/StackOverlayPanel/StackCanvas.cpp
    ${_d}/SliceOverlayPanel/SliceCanvas.h ${_d}/SliceOverlayPanel/SliceCanvas.cpp
    ${_d}/SliceOverlayPanel/panel_support.h ${_d}/SliceOverlayPanel/panel_support.cpp)
  set_target_properties(voxmark_panels PROPERTIES AUTOMOC ON)
  voxmark_add_icons(voxmark_panels panels show hide link unlink)
  target_include_directories(voxmark_panels PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(voxmark_panels
    PUBLIC voxmark_forms plotkit zolvix_canvas voxmark_utils voxmark_core zolvix_sdk nd common Qt6::Widgets)
else()
  message(STATUS "voxmark_panels skipped: the forms or the labeling canvases are not defined")
endif()
