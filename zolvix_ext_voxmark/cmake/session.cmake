# The workbench's working state as a widget-free model: QObjects with signals over the numeric
# core, which the window binds its widgets to. Qt Core only, so it is built and tested without
# any widget or window. pyloader gives the loader choice its function table type.
add_library(voxmark_session SHARED
  ${CMAKE_CURRENT_LIST_DIR}/../session/session.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/boundary_surface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/enface_workers.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/enface_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/loader_choice.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/tool_settings.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/volume_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/measurements.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/measurements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/imports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/volume_set.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/label_maps.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/label_maps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/enface_writeback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/map_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/../session/saving.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../session/volume_set.cpp)
target_include_directories(voxmark_session PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_session PUBLIC voxmark_core nd common pyloader Qt6::Core)
set_target_properties(voxmark_session PROPERTIES AUTOMOC ON)
