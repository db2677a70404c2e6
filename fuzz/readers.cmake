# Reader fuzz targets: MAT, .kvd, curve JSON and .adat, the raw containers, .img names and TIFF
# descriptions. The workbench's curve checks (voxmark_core) run on what the curve readers give,
# so that library is instrumented as well.
target_compile_options(voxmark_core PRIVATE -fsanitize=fuzzer-no-link ${VOXMARK_FUZZ_SANITIZERS})
target_link_options(voxmark_core PRIVATE ${VOXMARK_FUZZ_SANITIZERS})

set(_repro ${PROJECT_SOURCE_DIR}/tests/fileio/reproducers)
set(_reader_fuzzers
  "mat|${_repro}/mat-shifted-header-oom.mat"
  "kvd|"
  "curve_json|${_repro}/curve-int64-min.json"
  "adat|${_repro}/adat-int64-overflow.adat"
  "oct_containers|"
  "img_name|"
  "tiff_description|")
foreach(entry ${_reader_fuzzers})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 kind)
  list(LENGTH parts n)
  set(regression)
  if(n GREATER 1)
    list(GET parts 1 regression)
  endif()
  voxmark_add_fuzzer(fuzz_${kind} SOURCE fuzz_${kind}.cpp LIBS zolvix_fileio voxmark_core TIFF::TIFF
    REGRESSION ${regression})
endforeach()

# Seeds from our own writers, plus the reproducers:
#   cmake --build <dir> --target fuzz_readers_corpus   ->   <dir>/fuzz/corpus/<kind>
add_executable(fuzz_reader_seeds reader_seeds.cpp)
target_link_libraries(fuzz_reader_seeds PRIVATE zolvix_fileio PkgConfig::MATIO)
target_link_options(fuzz_reader_seeds PRIVATE ${VOXMARK_FUZZ_SANITIZERS})
add_custom_target(fuzz_readers_corpus
  COMMAND fuzz_reader_seeds ${CMAKE_CURRENT_BINARY_DIR}/corpus
  COMMAND ${CMAKE_COMMAND} -E copy ${_repro}/mat-shifted-header-oom.mat ${CMAKE_CURRENT_BINARY_DIR}/corpus/mat
  COMMAND ${CMAKE_COMMAND} -E copy ${_repro}/curve-int64-min.json ${CMAKE_CURRENT_BINARY_DIR}/corpus/curve_json
  COMMAND ${CMAKE_COMMAND} -E copy ${_repro}/adat-int64-overflow.adat ${CMAKE_CURRENT_BINARY_DIR}/corpus/adat
  DEPENDS fuzz_reader_seeds
  COMMENT "Writing the reader seed corpora")
