# vd_alrec(<out-var> <schema>...): generates <stem>.h and <stem>.cpp for each activity-log record schema
# into build/generated/<folder of the calling CMakeLists>/ (on the include path of every target), all
# from one run so that records may refer to records of other files, and appends the generated sources
# to <out-var>.
include_guard(GLOBAL)

set(VD_ALRECGEN ${CMAKE_CURRENT_LIST_DIR}/alrecgen.py CACHE INTERNAL "")

vd_python_unittest(alrecgen_unittest ${CMAKE_CURRENT_LIST_DIR})

function(vd_alrec out_var)
  set(generated ${${out_var}})
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
  set(schemas "")
  set(outputs "")
  foreach(schema IN LISTS ARGN)
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(stem ${schema} NAME_WE)
    list(APPEND schemas ${abs})
    list(APPEND outputs ${out_dir}/${stem}.h ${out_dir}/${stem}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${VD_ALRECGEN} ${schemas} --out-dir ${out_dir} --include-prefix ${rel_dir}
            --root ${CMAKE_SOURCE_DIR}
    DEPENDS ${schemas} ${VD_ALRECGEN}
    COMMENT "alrecgen ${rel_dir}"
    VERBATIM)
  list(APPEND generated ${outputs})
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
