# Reading and writing files: the host's readers chosen by the file-type table (io/file_table.h,
# built into voxmark_core), the reader a volume-set entry is loaded with (host readers or the
# user's loader functions) and the label-map writer. Widget-free code: the loader scripts' busy
# dialog and the field picker are reached through its own interface, io::LoaderPrompts
# (io/loader_prompts.h), which the dialog service implements. An object library: its code goes
# into voxmark_ui.
add_library(voxmark_io OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../io/loader_prompts.h
  ${CMAKE_CURRENT_LIST_DIR}/../io/host_reads.h
  ${CMAKE_CURRENT_LIST_DIR}/../io/host_reads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../io/file_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/../io/file_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../io/map_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/../io/map_writer.cpp)
target_include_directories(voxmark_io PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxmark_io PUBLIC voxmark_session voxmark_core zolvix_fileio pyloader nd common)
set_target_properties(voxmark_io PROPERTIES POSITION_INDEPENDENT_CODE ON)
