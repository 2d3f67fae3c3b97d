# vd_tlv(<out-var> <schema> [HANDWRITTEN <header from the root>] [NAMESPACE <ns>]): generates <stem>.h and <stem>.cpp of a
# QMI message catalogue schema into build/generated/<folder of the calling CMakeLists>/ and appends the
# generated source to <out-var>. The namespace is pds unless NAMESPACE names another.
include_guard(GLOBAL)

set(VD_TLVGEN ${CMAKE_CURRENT_LIST_DIR}/tlvgen.py CACHE INTERNAL "")

vd_python_unittest(tlvgen_unittest ${CMAKE_CURRENT_LIST_DIR})
if(BUILD_TESTING)
  # Its compile test builds generated code with the project's compiler and warnings.
  list(JOIN VD_WARNINGS " " _vd_tlvgen_warnings)
  set_tests_properties(tlvgen_unittest PROPERTIES TIMEOUT 180
    ENVIRONMENT "VD_CXX=${CMAKE_CXX_COMPILER};VD_CXX_WARNINGS=${_vd_tlvgen_warnings}")
endif()

function(vd_tlv out_var schema)
  cmake_parse_arguments(A "" "HANDWRITTEN;NAMESPACE" "" ${ARGN})
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
  get_filename_component(abs ${schema} ABSOLUTE)
  get_filename_component(stem ${schema} NAME_WE)
  set(outputs ${out_dir}/${stem}.h ${out_dir}/${stem}.cpp)
  set(extra "")
  if(A_HANDWRITTEN)
    set(extra --handwritten ${A_HANDWRITTEN})
  endif()
  if(A_NAMESPACE)
    list(APPEND extra --namespace ${A_NAMESPACE})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${VD_TLVGEN} ${abs} --out-dir ${out_dir} --include-prefix ${rel_dir} ${extra}
    DEPENDS ${abs} ${VD_TLVGEN}
    COMMENT "tlvgen ${rel_dir}/${stem}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${outputs} PARENT_SCOPE)
endfunction()
