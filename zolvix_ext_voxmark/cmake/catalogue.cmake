# The built-in label catalogue, label entries and the colour table derived from them.
add_library(voxmark_catalogue SHARED
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_catalogue.h)
target_include_directories(voxmark_catalogue PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_catalogue PUBLIC nd)
