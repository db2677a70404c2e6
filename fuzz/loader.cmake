# Fuzz target for the loader-script runtime: what becomes of a script's outcome - the returned
# object converted into nd::Value, or the raised exception decoded into a PyError. The input is
# a byte grammar from which the target builds the Python object (fuzz/loader_grammar.h); it is
# never run as Python code. Run it for example as
#   cmake --build <dir> --target fuzz_loader_result fuzz_loader_corpus
#   <dir>/bin/fuzz_loader_result <dir>/fuzz/corpus/loader_result -rss_limit_mb=2048 -timeout=10 -detect_leaks=0
# (the embedded interpreter keeps its allocations to the end of the process, which the leak
# check would report). The target makes allocations above 1 GiB fail (see its source), so
# results whose declared shapes no machine can hold take the runtime's own error path.
target_compile_options(pyloader PRIVATE -fsanitize=fuzzer-no-link ${VOXMARK_FUZZ_SANITIZERS} -Wno-pass-failed)
target_link_options(pyloader PRIVATE ${VOXMARK_FUZZ_SANITIZERS})

file(GLOB _loader_reproducers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/pyloader/reproducers/loader-result-*)
voxmark_add_fuzzer(fuzz_loader_result SOURCE fuzz_loader_result.cpp LIBS pyloader nd pybind11::embed)
if(_loader_reproducers)
  add_test(NAME fuzz_loader_result_regression
    COMMAND fuzz_loader_result -detect_leaks=0 ${_loader_reproducers})
endif()

# Seeds written by our own encoder of the grammar, plus the reproducers, into an emptied folder
# (so that no seed of an earlier build stays):
#   cmake --build <dir> --target fuzz_loader_corpus   ->   <dir>/fuzz/corpus/loader_result
# except those that take seconds under the sanitizers by design (the result with the most
# copies of shared lists the runtime converts): every run starts by running its seeds, and a
# seed that comes near the per-input limit stops a run on a busy machine. The regression test
# above still replays them.
add_executable(fuzz_loader_seeds loader_seeds.cpp)
set(_slow_loader_reproducers loader-result-doubling-lists)
set(_copy_loader_reproducers)
foreach(f ${_loader_reproducers})
  get_filename_component(_name ${f} NAME)
  if(_name IN_LIST _slow_loader_reproducers)
    continue()
  endif()
  list(APPEND _copy_loader_reproducers
    COMMAND ${CMAKE_COMMAND} -E copy ${f} ${CMAKE_CURRENT_BINARY_DIR}/corpus/loader_result)
endforeach()
add_custom_target(fuzz_loader_corpus
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/corpus/loader_result
  COMMAND fuzz_loader_seeds ${CMAKE_CURRENT_BINARY_DIR}/corpus/loader_result
  ${_copy_loader_reproducers}
  DEPENDS fuzz_loader_seeds
  COMMENT "Writing the loader-result seed corpus")
