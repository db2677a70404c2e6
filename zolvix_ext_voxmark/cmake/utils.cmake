# Shared utilities: paths, contrast window, icon store, legacy host adapter.
set(_d ${CMAKE_CURRENT_SOURCE_DIR}/utils)
add_library(voxmark_utils SHARED
  ${_d}/fs_locations.h ${_d}/fs_locations.cpp
  ${_d}/contrast_limits.h ${_d}/contrast_limits.cpp
  ${_d}/GlyphStore.h ${_d}/GlyphStore.cpp
  ${_d}/host_adapter.h ${_d}/host_adapter.cpp)
target_include_directories(voxmark_utils PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_utils PUBLIC nd common zolvix_sdk Qt6::Widgets)
voxmark_add_icons(voxmark_utils glyphs windowIcon user settings explorer extension)
