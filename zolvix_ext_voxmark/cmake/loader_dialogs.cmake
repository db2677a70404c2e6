# The loader settings dialog and the loader-script editor with its load test.
set(_d ${CMAKE_CURRENT_SOURCE_DIR}/DialogCustomLoader)
add_library(voxmark_loader_dialogs SHARED
  ${_d}/loader_settings.h ${_d}/loader_settings.cpp
  ${_d}/loader_runner.h ${_d}/loader_runner.cpp
  ${_d}/loader_script_editor.h ${_d}/loader_script_editor.cpp
  ${_d}/loader_binding_dialog.h ${_d}/loader_binding_dialog.cpp)
target_include_directories(voxmark_loader_dialogs PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_loader_dialogs
  PUBLIC voxmark_loader zolvix_widgets zolvix_fileio pyloader nd common Qt6::Widgets)
