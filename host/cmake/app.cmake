# The zolvix executable. Extensions are Qt plugins in bin/extensions.
add_library(zolvix_app SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/hostWindow.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/hostWindow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/hugeMalloc.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/hugeMalloc.cpp)
target_link_libraries(zolvix_app PUBLIC zolvix_sdk Qt6::Widgets)
add_executable(zolvix ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/app/main.cpp)
target_link_libraries(zolvix PRIVATE zolvix_app)
