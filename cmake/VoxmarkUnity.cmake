# Unity (jumbo) builds: each target listed with voxmark_unity_build() compiles its sources in
# batches, one translation unit per batch, so the heavy Qt, VTK and GoogleTest headers are parsed
# once per batch instead of once per source. Sources of one target therefore must not define the
# same file-local name twice; a source that cannot share a batch is marked with the source
# property SKIP_UNITY_BUILD_INCLUSION beside the reason.
option(VOXMARK_UNITY "Compile the libraries and test programs in batches (unity build)" ON)
# The largest batch. A target's sources are split into batches of near-equal size no larger than
# this, so that no lone large batch is left compiling on one core at the end of a build. Each
# batch pays the headers and the instances of their templates once, about 10-20 s of processor
# time at -O1 and -O3 alike, so few large batches cost less than many small ones: with 16 every
# test program but the window's compiles as one batch.
set(VOXMARK_UNITY_BATCH_SIZE 16 CACHE STRING "Most sources compiled together in one unity batch")

# voxmark_unity_build(target...)
function(voxmark_unity_build)
  if(NOT VOXMARK_UNITY)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(_sources ${target} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH _sources _n)
    if(_n LESS 2)
      continue()
    endif()
    # ceil(n / max) batches, each of ceil(n / batches) sources.
    math(EXPR _batches "(${_n} + ${VOXMARK_UNITY_BATCH_SIZE} - 1) / ${VOXMARK_UNITY_BATCH_SIZE}")
    math(EXPR _size "(${_n} + ${_batches} - 1) / ${_batches}")
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${_size})
    # GCC warns of a class with linkage whose base or member lies in an anonymous namespace
    # when the class is not in the main file, as every source of a batch now is (a test
    # fixture in a source's anonymous namespace and the tests derived from it).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()
