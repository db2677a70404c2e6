# The workbench's numeric core without any widget: slab and en-face projections, square
# resampling, en-face write-back, label measurements, boundary curves, label-map values, the
# label catalogue and file-type detection. Qt Core only (file names and texts); no widget.
add_library(voxmark_core SHARED
  ${CMAKE_CURRENT_LIST_DIR}/../core/slab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/slab.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/enface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/enface.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/enface_kernels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/enface_kernels.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/square.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/square.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/measurements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/measurements.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/writeback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/writeback.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/curves.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/curves.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_values.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/label_catalogue.h
  ${CMAKE_CURRENT_LIST_DIR}/../utils/paths.cpp ${CMAKE_CURRENT_LIST_DIR}/../utils/paths.h
  ${CMAKE_CURRENT_LIST_DIR}/../core/file_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../core/file_types.h
  # The file-type table is plain data (Qt Core only): detection reads it here, the readers in
  # io/ (cmake/io.cmake) read it too.
  ${CMAKE_CURRENT_LIST_DIR}/../io/file_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../io/file_table.h)
target_include_directories(voxmark_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_core PUBLIC nd Qt6::Core OpenMP::OpenMP_CXX)
