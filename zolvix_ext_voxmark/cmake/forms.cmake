# Designer forms: Qt Designer .ui files compiled by uic (AUTOUIC). Each form has a small header
# of the same base name that includes the generated ui_*.h; the generated headers land in the
# target's autogen include folder, which is published to the users of the form libraries.

# voxmark_forms: every form except the side panel (which needs the list widgets).
if(TARGET plotkit)
  add_library(voxmark_forms SHARED
    BrushPanel.ui BrushPanel.h BrushPanel.cpp
    SurfacePanel.ui SurfacePanel.h SurfacePanel.cpp
    SliceOverlayPanel/SliceOverlayPanel.ui SliceOverlayPanel/SliceOverlayPanel.h
    SliceOverlayPanel/SliceOverlayPanel.cpp
    StackOverlayPanel/StackOverlayPanel.ui StackOverlayPanel/StackOverlayPanel.h
    StackOverlayPanel/StackOverlayPanel.cpp
    LabelCreatePanel/LabelCreatePanel.ui LabelCreatePanel/LabelCreatePanel.h
    LabelCreatePanel/LabelCreatePanel.cpp
    LabelEditPanel/LabelEditPanel.ui LabelEditPanel/LabelEditPanel.h
    LabelEditPanel/LabelEditPanel.cpp
    DialogLoadVolumData/ImportStackPanel.ui DialogLoadVolumData/ImportStackPanel.h
    DialogLoadVolumData/ImportStackPanel.cpp)
  # Both labeling panel forms are named FormLabler; their wrapper headers compile the generated
  # code inside a namespace of its own (see SliceOverlayPanel/SliceOverlayPanel.h).
  set_target_properties(voxmark_forms PROPERTIES
    AUTOUIC ON
    AUTOGEN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/voxmark_forms_autogen)
  target_include_directories(voxmark_forms PUBLIC
    ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/voxmark_forms_autogen/include)
  target_link_libraries(voxmark_forms PUBLIC Qt6::Widgets plotkit)
else()
  message(STATUS "voxmark_forms skipped: the plotkit target is not defined")
endif()

# voxmark_sidebar_form: the side panel, whose two lists come from voxmark_lists (defined by a
# fragment that may be included after this one, so the guard looks at the list sources).
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/LabelListTree.h AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/MapListTree.h)
  add_library(voxmark_sidebar_form SHARED SidebarPanel.ui SidebarPanel.h SidebarPanel.cpp)
  set_target_properties(voxmark_sidebar_form PROPERTIES
    AUTOUIC ON
    AUTOGEN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/voxmark_sidebar_form_autogen)
  target_include_directories(voxmark_sidebar_form PUBLIC
    ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/voxmark_sidebar_form_autogen/include)
  target_link_libraries(voxmark_sidebar_form PUBLIC Qt6::Widgets voxmark_lists)
else()
  message(STATUS "voxmark_sidebar_form skipped: the list widgets are not there")
endif()
