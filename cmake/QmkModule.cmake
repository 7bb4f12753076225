# One library target per module directory under src/, and the check that
# keeps includes pointing down the layers.
#
# In src/<a>/<b>/CMakeLists.txt:
#
#   qmk_module(NAME a_b DEPS util config LIBS CURL::libcurl)
#
# declares the target qmk_a_b from every *.cc in that directory (an INTERFACE
# target when there is none), linking the modules named in DEPS (short names,
# without the qmk_ prefix) and the third-party targets in LIBS. A module may
# include headers of its own directory and of the modules it reaches through
# DEPS, nothing else of src/: every quoted include of a header under src/ is
# checked at build time against that list, and an include of any other module
# fails the build with the offending line.
#
# Every module also lands in the product (the shared library) and in
# qmk_core, an interface target linking them all for examples.

set(QMK_SRC_ROOT "${CMAKE_SOURCE_DIR}/src")

# Settings every module shares: the include roots, the Asio configuration
# (which must be the same in every translation unit), hidden visibility.
add_library(qmk_common INTERFACE)
target_include_directories(qmk_common INTERFACE ${QMK_SRC_ROOT} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(qmk_common INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qmk_common INTERFACE Boost::headers fmt::fmt Threads::Threads)

function(qmk_module)
  cmake_parse_arguments(PARSE_ARGV 0 M "" "NAME" "DEPS;LIBS")
  if(NOT M_NAME)
    message(FATAL_ERROR "qmk_module: NAME is required (in ${CMAKE_CURRENT_SOURCE_DIR})")
  endif()
  file(RELATIVE_PATH rel "${QMK_SRC_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" expected "${rel}")
  if(NOT M_NAME STREQUAL expected)
    message(FATAL_ERROR "qmk_module: the module in src/${rel} is named ${expected}, not ${M_NAME}")
  endif()
  set(target qmk_${M_NAME})

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  set(dep_targets "")
  foreach(d ${M_DEPS})
    list(APPEND dep_targets qmk_${d})
  endforeach()

  if(QMK_FUZZ)
    # clang 14 cannot emit coverage for coroutines under UBSan ("Cannot
    # represent a difference across sections"). Coroutine code parses no
    # outside input; the gcc sanitizer build keeps UBSan on it.
    foreach(src ${sources})
      file(STRINGS "${src}" coroutine_lines REGEX "co_await|co_return|co_yield|co_spawn|awaitable")
      if(coroutine_lines)
        set_source_files_properties("${src}" PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
      endif()
    endforeach()
  endif()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${QMK_WARNINGS})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PUBLIC qmk_common ${dep_targets} ${M_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE qmk_common ${dep_targets} ${M_LIBS})
  endif()

  if(QMK_FUZZ)
    # The fuzz build compiles only the modules its targets reach.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()

  set(files ${sources} ${headers})
  set_property(GLOBAL APPEND PROPERTY QMK_MODULES ${M_NAME})
  if(sources)
    set_property(GLOBAL APPEND PROPERTY QMK_ARCHIVE_MODULES ${M_NAME})
  endif()
  set_property(GLOBAL PROPERTY QMK_MODULE_DIR_${M_NAME} "${rel}")
  set_property(GLOBAL PROPERTY QMK_MODULE_DEPS_${M_NAME} "${M_DEPS}")
  set_property(GLOBAL PROPERTY QMK_MODULE_FILES_${M_NAME} "${files}")
endfunction()

# Every module this one reaches through its DEPS, itself excluded.
function(_qmk_reachable name out)
  set(seen "")
  get_property(todo GLOBAL PROPERTY QMK_MODULE_DEPS_${name})
  while(todo)
    list(POP_FRONT todo d)
    if(d IN_LIST seen)
      continue()
    endif()
    get_property(known GLOBAL PROPERTY QMK_MODULES)
    if(NOT d IN_LIST known)
      message(FATAL_ERROR "module ${name} depends on ${d}, which no qmk_module() declares")
    endif()
    list(APPEND seen ${d})
    get_property(more GLOBAL PROPERTY QMK_MODULE_DEPS_${d})
    list(APPEND todo ${more})
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Called once after every module is declared: adds the include check of each
# module (a build step its library waits for) and the product targets.
function(qmk_finalize_modules)
  get_property(modules GLOBAL PROPERTY QMK_MODULES)
  set(all_dirs "")
  foreach(m ${modules})
    get_property(dir GLOBAL PROPERTY QMK_MODULE_DIR_${m})
    list(APPEND all_dirs "${m}=${dir}")
  endforeach()

  foreach(m ${modules})
    _qmk_reachable(${m} reachable)
    get_property(files GLOBAL PROPERTY QMK_MODULE_FILES_${m})
    set(stamp "${CMAKE_BINARY_DIR}/include_check/${m}.stamp")
    set(args "${CMAKE_BINARY_DIR}/include_check/${m}.args.cmake")
    file(CONFIGURE OUTPUT "${args}" CONTENT
"set(MODULE \"${m}\")
set(ALLOWED \"${m};${reachable}\")
set(MODULE_DIRS \"${all_dirs}\")
set(FILES \"${files}\")
set(SRC_ROOT \"${QMK_SRC_ROOT}\")
set(STAMP \"${stamp}\")
")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DARGS=${args} -P "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake"
      DEPENDS ${files} "${args}" "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake"
      COMMENT "Checking the includes of module ${m}"
      VERBATIM)
    add_custom_target(qmk_${m}_include_check DEPENDS "${stamp}")
    add_dependencies(qmk_${m} qmk_${m}_include_check)
  endforeach()

  # Everything, for programs that use the C++ API directly (examples).
  add_library(qmk_core INTERFACE)
  set(module_targets "")
  foreach(m ${modules})
    list(APPEND module_targets qmk_${m})
  endforeach()
  target_link_libraries(qmk_core INTERFACE ${module_targets})
  get_property(archives GLOBAL PROPERTY QMK_ARCHIVE_MODULES)
  set(module_objects "")
  foreach(m ${archives})
    list(APPEND module_objects "$<TARGET_OBJECTS:qmk_${m}>")
  endforeach()

  # The product: one shared library holding every object of every module
  # (the archives linked after them only bring their third-party
  # dependencies along), only kernel_* and the C++ front-end API exported.
  # The file is named by its SONAME, libquillmarsh_sql_kernel.so.<major>, with
  # no further versioned name: a wheel stores symbolic links as copies.
  add_library(quillmarsh_sql_kernel SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cc ${module_objects})
  target_link_libraries(quillmarsh_sql_kernel PRIVATE ${module_targets})
  target_link_options(quillmarsh_sql_kernel PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map -Wl,--exclude-libs,ALL -Wl,-z,nodelete)
  set_target_properties(quillmarsh_sql_kernel PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
  if(QMK_FUZZ)
    set_target_properties(quillmarsh_sql_kernel PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
