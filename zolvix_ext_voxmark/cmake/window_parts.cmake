# Window-independent parts of editing: the measurement table models.
add_library(voxmark_window_parts SHARED
  ${CMAKE_CURRENT_LIST_DIR}/../measurement_table_model.h
  ${CMAKE_CURRENT_LIST_DIR}/../measurement_table_model.cpp)
target_include_directories(voxmark_window_parts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_window_parts PUBLIC voxmark_core nd common Qt6::Widgets)
set_target_properties(voxmark_window_parts PROPERTIES AUTOMOC ON)
