# Arrow C++: a system installation when present, otherwise the headers and
# SO-versioned libraries shipped inside the pyarrow wheel of QMK_PYTHON.
# Defines the targets qmk_arrow and qmk_arrow_compute, and QMK_ARROW_RUNTIME_LIBS:
# the wheel's libraries an installation must carry (none for a system Arrow).
find_package(Arrow CONFIG QUIET)
find_package(ArrowCompute CONFIG QUIET)
if(Arrow_FOUND AND ArrowCompute_FOUND)
  message(STATUS "Arrow: system installation ${Arrow_VERSION}")
  add_library(qmk_arrow INTERFACE)
  target_link_libraries(qmk_arrow INTERFACE Arrow::arrow_shared)
  add_library(qmk_arrow_compute INTERFACE)
  target_link_libraries(qmk_arrow_compute INTERFACE ArrowCompute::arrow_compute_shared)
  set(QMK_ARROW_RUNTIME_LIBS "")
  return()
endif()

execute_process(
  COMMAND ${QMK_PYTHON} -c "import os, pyarrow; print(pyarrow.get_include()); print(os.path.dirname(pyarrow.__file__))"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "Arrow C++ not found and pyarrow is not importable by ${QMK_PYTHON}")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 QMK_PYARROW_INCLUDE)
list(GET _pa_lines 1 QMK_PYARROW_DIR)
file(GLOB _arrow_lib "${QMK_PYARROW_DIR}/libarrow.so.[0-9]*")
file(GLOB _arrow_compute_lib "${QMK_PYARROW_DIR}/libarrow_compute.so.[0-9]*")
list(FILTER _arrow_lib EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
list(FILTER _arrow_compute_lib EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
if(NOT _arrow_lib OR NOT _arrow_compute_lib)
  message(FATAL_ERROR "libarrow/libarrow_compute not found in ${QMK_PYARROW_DIR}")
endif()
message(STATUS "Arrow: pyarrow wheel ${_arrow_lib}")
add_library(qmk_arrow SHARED IMPORTED GLOBAL)
set_target_properties(qmk_arrow PROPERTIES IMPORTED_LOCATION "${_arrow_lib}")
target_include_directories(qmk_arrow SYSTEM INTERFACE "${QMK_PYARROW_INCLUDE}")
add_library(qmk_arrow_compute SHARED IMPORTED GLOBAL)
set_target_properties(qmk_arrow_compute PROPERTIES IMPORTED_LOCATION "${_arrow_compute_lib}")
target_link_libraries(qmk_arrow_compute INTERFACE qmk_arrow)
# Binaries of the build tree find the wheel's libraries through their RPATH;
# an installed library finds its copies beside it (cmake/Install.cmake).
list(APPEND CMAKE_BUILD_RPATH "${QMK_PYARROW_DIR}")
set(QMK_ARROW_RUNTIME_LIBS "${_arrow_lib}" "${_arrow_compute_lib}")
