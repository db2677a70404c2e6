# Host widgets shared by extensions: the Python syntax highlighter of code editors and the
# data-source settings dialog that extensions derive their own settings dialogs from.
add_library(zolvix_widgets SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/highlighter.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/highlighter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/intakeSettingsDlg.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/intakeSettingsDlg.cpp)
target_include_directories(zolvix_widgets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zolvix_widgets PUBLIC Qt6::Widgets)
