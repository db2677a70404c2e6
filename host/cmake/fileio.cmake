# The host's file reader and writer FileIO: MAT (matio), .kvd (HDF5), TIFF (libtiff),
# DICOM (GDCM), PNG (libpng; other raster images through Qt) and the host's raw containers.
add_library(zolvix_fileio SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_p.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_hdf5.h
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_hdf5.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_mat.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_mat5.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_mat73.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_kvd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_tiff.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolvix/utils/fileIO_dicom.cpp)
target_include_directories(zolvix_fileio PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(zolvix_fileio SYSTEM PRIVATE ${HDF5_INCLUDE_DIRS})
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
target_link_libraries(zolvix_fileio
  PUBLIC nd common pyloader Qt6::Core Qt6::Gui
  PRIVATE PkgConfig::MATIO ${HDF5_C_LIBRARIES} TIFF::TIFF gdcmMSFF nlohmann_json::nlohmann_json ZLIB::ZLIB PNG::PNG)
