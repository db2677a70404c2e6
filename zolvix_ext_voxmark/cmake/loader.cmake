# Loader scripts: their folder and template, the text-level function store (soft delete), the
# field picker for mapping results, and the package's small text helpers.
set(_d ${CMAKE_CURRENT_SOURCE_DIR}/utils)
add_library(voxmark_loader SHARED
  ${_d}/loader_script_home.h ${_d}/loader_script_home.cpp
  ${_d}/script_function_store.h ${_d}/script_function_store.cpp
  ${_d}/field_picker_dialog.h ${_d}/field_picker_dialog.cpp
  ${_d}/utils.h ${_d}/utils.cpp)
target_include_directories(voxmark_loader PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_loader PUBLIC pyloader nd common Qt6::Widgets PRIVATE plotkit)
