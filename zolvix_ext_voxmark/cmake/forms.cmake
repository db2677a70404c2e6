# voxmark_use_forms(<target>): compiles the Qt Designer .ui files among the target's sources
# with uic (AUTOUIC) and publishes the folder of the generated ui_*.h headers to the target's
# users. Each form has a small header of the same base name that includes its ui_*.h, so the
# users of a form (the window, the tests) need that folder on their include path.
function(voxmark_use_forms target)
  set(_autogen ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen)
  set_target_properties(${target} PROPERTIES AUTOUIC ON AUTOGEN_BUILD_DIR ${_autogen})
  target_include_directories(${target} PUBLIC ${_autogen}/include)
endfunction()
