# vd_binlog(<out-var> <schema>): generates <stem>.h and <stem>Generated.cpp from a binary sensor-log
# schema into build/generated/<folder of the calling CMakeLists>/ and appends the source to <out-var>.
include_guard(GLOBAL)

set(VD_BINLOGGEN ${CMAKE_CURRENT_LIST_DIR}/binloggen.py CACHE INTERNAL "")
vd_python_unittest(binloggen_unittest ${CMAKE_CURRENT_LIST_DIR})

function(vd_binlog out_var schema)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
  get_filename_component(abs ${schema} ABSOLUTE)
  get_filename_component(stem ${schema} NAME_WE)
  set(outputs ${out_dir}/${stem}.h ${out_dir}/${stem}Generated.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${VD_BINLOGGEN} ${abs} --out-dir ${out_dir} --include-prefix ${rel_dir}
    DEPENDS ${abs} ${VD_BINLOGGEN}
    COMMENT "binloggen ${rel_dir}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${outputs} PARENT_SCOPE)
endfunction()
