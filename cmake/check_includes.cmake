# Build step of one module (see QmkModule.cmake): every quoted include of a
# header under src/ must name the module itself or a module it depends on.
# Fails with the offending file and line otherwise.
cmake_minimum_required(VERSION 3.25)
include("${ARGS}")

foreach(pair ${MODULE_DIRS})
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 name)
  list(GET kv 1 dir)
  set(MODULE_OF_${dir} "${name}")
endforeach()

set(failures "")
foreach(f ${FILES})
  file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT EXISTS "${SRC_ROOT}/${header}")
      continue()  # not a header of src/ (a third-party or a test header)
    endif()
    get_filename_component(dir "${header}" DIRECTORY)
    if(NOT DEFINED MODULE_OF_${dir})
      string(APPEND failures "\n  ${f}: ${line}\n    src/${dir} is no module (it has no qmk_module() of its own)")
      continue()
    endif()
    set(target "${MODULE_OF_${dir}}")
    if(NOT target IN_LIST ALLOWED)
      list(JOIN ALLOWED ", " allowed_text)
      string(APPEND failures "\n  ${f}: ${line}\n    module ${MODULE} may include only headers of ${allowed_text}; "
                             "${header} belongs to module ${target}, which is not among its dependencies")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "include check failed for module ${MODULE}:${failures}")
endif()
file(TOUCH "${STAMP}")
