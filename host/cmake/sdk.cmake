# The host SDK that extensions link: extension base class, application context and its
# components, the workspace mapping and the small host utilities.
add_library(zolvix_sdk SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix_extension_sdk.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/appContext.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/appContext.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/dataDict.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/utilsCommon.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/utilsCommon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/utilsDataProcessing.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/utilsDataProcessing.cpp)
target_include_directories(zolvix_sdk PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zolvix_sdk PUBLIC nd common Qt6::Widgets)
