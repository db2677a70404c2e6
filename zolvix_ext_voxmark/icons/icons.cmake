# voxmark_add_icons(<target> <folder> <name>...): compiles icons/<folder>/<name>.png into the
# target as Qt resources at ":/voxmark/icons/<folder>/<name>.png" (read through
# icons/icon_resources.h). One target may take several folders. The targets are shared
# libraries, whose resources register themselves when the library is loaded; a static library
# would need Q_INIT_RESOURCE(<target>_<folder>_icons).
function(voxmark_add_icons target folder)
  set(_files "")
  foreach(_name ${ARGN})
    list(APPEND _files ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${folder}/${_name}.png)
  endforeach()
  qt_add_resources(${target} ${target}_${folder}_icons
    PREFIX /voxmark/icons BASE ${CMAKE_CURRENT_FUNCTION_LIST_DIR} FILES ${_files})
endfunction()
