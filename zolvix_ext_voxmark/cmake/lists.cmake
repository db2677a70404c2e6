# The side panel's label list and label-map list, the add-label and modify-label dialogs and
# the image-list import dialog.
if(TARGET plotkit)
  set(_d ${CMAKE_CURRENT_LIST_DIR}/..)
  add_library(voxmark_lists SHARED
    ${_d}/LabelListTree.h ${_d}/LabelListTree.cpp
    ${_d}/MapListTree.h ${_d}/MapListTree.cpp
    ${_d}/LabelEditDialog.h ${_d}/LabelEditDialog.cpp
    ${_d}/LabelCreatePanel/LabelCreateDialog.h ${_d}/LabelCreatePanel/LabelCreateDialog.cpp
    ${_d}/DialogLoadVolumData/StackImportDialog.h ${_d}/DialogLoadVolumData/StackImportDialog.cpp)
  set_target_properties(voxmark_lists PROPERTIES AUTOMOC ON)
  voxmark_add_icons(voxmark_lists lists selected_off selected_on edit remove)
  target_include_directories(voxmark_lists PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(voxmark_lists
    PUBLIC plotkit voxmark_core nd common Qt6::Widgets
    PRIVATE voxmark_forms)
else()
  message(STATUS "voxmark_lists skipped: the plotkit target is not defined")
endif()
