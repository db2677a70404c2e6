# Finds the stack once for the whole tree. Every package comes from scripts/install-deps.sh.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets OpenGL OpenGLWidgets Test)
qt_standard_project_setup()   # AUTOMOC, AUTOUIC
find_package(OpenMP REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(TIFF 4.0 REQUIRED)
pkg_check_modules(MATIO REQUIRED IMPORTED_TARGET matio>=1.5.20)
# X11's client library: the loader runner reads the window manager's close requests.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
find_package(HDF5 REQUIRED COMPONENTS C)

# OpenCV core+imgproc: Debian's split packages ship neither a CMake config nor a .pc file.
find_path(OpenCV_CORE_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OpenCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
if(NOT TARGET opencv::core)
  add_library(opencv::core SHARED IMPORTED)
  set_target_properties(opencv::core PROPERTIES IMPORTED_LOCATION "${OpenCV_CORE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_CORE_INCLUDE_DIR}")
  add_library(opencv::imgproc SHARED IMPORTED)
  set_target_properties(opencv::imgproc PROPERTIES IMPORTED_LOCATION "${OpenCV_IMGPROC_LIBRARY}"
    INTERFACE_LINK_LIBRARIES opencv::core)
endif()

# Python: pin Debian's interpreter (another Python without numpy may come first on PATH).
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used for embedding and numpy scripts")
set(Python3_FIND_STRATEGY LOCATION)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 2.10 CONFIG REQUIRED)

# GDCM prints noise about missing tool targets; harmless.
find_package(GDCM 3.0 REQUIRED)

# VTK without its Qt module (Debian's is built on Qt 5 and must never be linked).
if(NOT TARGET MPI::MPI_C)
  add_library(MPI::MPI_C INTERFACE IMPORTED)   # VTK::mpi references it for every consumer
endif()
find_package(VTK 9.1 REQUIRED COMPONENTS CommonCore CommonDataModel CommonExecutionModel
  RenderingCore RenderingOpenGL2 RenderingVolume RenderingVolumeOpenGL2 RenderingFreeType
  RenderingAnnotation InteractionStyle InteractionWidgets)

if(VOXMARK_BUILD_TESTS)
  find_package(GTest 1.12 REQUIRED)
endif()
if(VOXMARK_BUILD_BENCH)
  find_package(benchmark 1.7 REQUIRED)
endif()

# Under the sanitizers, OpenGL suites keep the software GL driver loaded until the process ends
# (preloaded after the ASan runtime), so what the driver holds stays reachable instead of being
# reported as leaks of an unloaded, nameless module.
set(VOXMARK_GL_TEST_ENV)
if(VOXMARK_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _voxmark_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(VOXMARK_SWRAST_DRI swrast_dri.so PATHS /usr/lib/x86_64-linux-gnu/dri /usr/lib/dri NO_DEFAULT_PATH)
  if(VOXMARK_SWRAST_DRI)
    set(VOXMARK_GL_TEST_ENV env "LD_PRELOAD=${_voxmark_asan_rt} ${VOXMARK_SWRAST_DRI}")
  endif()
endif()

# voxmark_add_gtest(NAME sources... LIBS libs... [XVFB])
# A GoogleTest program whose cases ctest runs one by one; Qt widgets run on the offscreen
# platform, OpenGL/VTK suites under Xvfb (serialised: xvfb-run -a races when several start).
# It links the shared main, built once (tests/CMakeLists.txt).
function(voxmark_add_gtest name)
  cmake_parse_arguments(T "XVFB" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE voxmark_test_main ${T_LIBS})
  voxmark_unity_build(${name})
  if(T_XVFB)
    add_test(NAME ${name}
      COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" ${VOXMARK_GL_TEST_ENV} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK xvfb
      ENVIRONMENT "QT_QPA_PLATFORM=xcb" TIMEOUT 600)
  else()
    # Listing the cases starts the program; under the sanitizers on a busy machine that takes
    # longer than the default 5 s.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  endif()
endfunction()
