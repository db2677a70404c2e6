# Reader fuzz targets: MAT, .kvd, curve JSON and .adat, the raw containers, .img names, TIFF
# descriptions and the structure of TIFF and PNG files (raster). The workbench's curve checks (voxmark_core) run on what the curve readers give,
# so that library is instrumented as well. Run one for example as
#   bin/fuzz_mat fuzz/corpus/mat -rss_limit_mb=2048 -timeout=10 -detect_leaks=0
# (the HDF5 library keeps memory on its error paths, which the leak check would report; with
# -fork=N also set ASAN_OPTIONS=detect_leaks=0, or every finished job reports it).
# An input that still crashes inside a library and is not yet refused by us is kept in
# open-findings/; once refused it moves to tests/fileio/reproducers/ (and so into the corpus).
target_compile_options(voxmark_core PRIVATE -fsanitize=fuzzer-no-link ${VOXMARK_FUZZ_SANITIZERS})
target_link_options(voxmark_core PRIVATE ${VOXMARK_FUZZ_SANITIZERS})

set(_repro ${PROJECT_SOURCE_DIR}/tests/fileio/reproducers)
# kind | patterns of the reproducer files replayed by its regression test
set(_reader_fuzzers
  "mat|mat-*.mat" "kvd|kvd-*.kvd" "curve_json|curve-*.json" "adat|adat-*.adat"
  "oct_containers|oct-*" "img_name|img-*" "tiff_description|tiff-description-*"
  "raster|tiff-*.tif|png-*.png")
foreach(entry ${_reader_fuzzers})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 kind)
  list(SUBLIST parts 1 -1 patterns)
  set(_files_${kind})
  foreach(pattern ${patterns})
    file(GLOB _found ${_repro}/${pattern})
    list(APPEND _files_${kind} ${_found})
  endforeach()
  voxmark_add_fuzzer(fuzz_${kind} SOURCE fuzz_${kind}.cpp LIBS zolvix_fileio voxmark_core TIFF::TIFF
    REGRESSION ${_files_${kind}})
endforeach()

# Seeds from our own writers, plus the reproducers:
#   cmake --build <dir> --target fuzz_readers_corpus   ->   <dir>/fuzz/corpus/<kind>
add_executable(fuzz_reader_seeds reader_seeds.cpp)
find_package(PNG REQUIRED)
target_link_libraries(fuzz_reader_seeds PRIVATE zolvix_fileio PkgConfig::MATIO ${HDF5_C_LIBRARIES} TIFF::TIFF PNG::PNG)
target_include_directories(fuzz_reader_seeds SYSTEM PRIVATE ${HDF5_INCLUDE_DIRS})
target_link_options(fuzz_reader_seeds PRIVATE ${VOXMARK_FUZZ_SANITIZERS})
set(_copy_reproducers)
foreach(kind mat kvd curve_json adat raster)
  foreach(f ${_files_${kind}})
    list(APPEND _copy_reproducers COMMAND ${CMAKE_COMMAND} -E copy ${f} ${CMAKE_CURRENT_BINARY_DIR}/corpus/${kind})
  endforeach()
endforeach()
add_custom_target(fuzz_readers_corpus
  COMMAND fuzz_reader_seeds ${CMAKE_CURRENT_BINARY_DIR}/corpus
  ${_copy_reproducers}
  DEPENDS fuzz_reader_seeds
  COMMENT "Writing the reader seed corpora")
