# vd_silo(<out-var> <file.silo>...): generates <stem>Protocol.h and .cpp for each interface file into
# build/generated/<folder>/ (on the include path of every target) and appends the generated sources to
# <out-var>, to be listed in the library's SOURCES. Included by each folder that declares protocols.
include_guard(GLOBAL)

set(VD_SILOGEN ${CMAKE_CURRENT_LIST_DIR}/silogen.py CACHE INTERNAL "")

# The generator's own tests run with the rest of the suite.
vd_python_unittest(silogen_unittest ${CMAKE_CURRENT_LIST_DIR})

# The generated protocol headers of the whole build, one a line, for the one-definition check
# (Tools/odrcheck): <build>/silo-headers.txt. Called once, after every folder was added.
function(vd_silo_write_manifest)
  get_property(headers GLOBAL PROPERTY VD_SILO_HEADERS)
  list(JOIN headers "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/silo-headers.txt CONTENT "${content}\n")
endfunction()

function(vd_silo out_var)
  set(generated ${${out_var}})
  foreach(silo IN LISTS ARGN)
    get_filename_component(abs ${silo} ABSOLUTE)
    get_filename_component(stem ${silo} NAME_WE)
    get_filename_component(silo_dir ${abs} DIRECTORY)
    file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${silo_dir})
    set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
    set(header ${out_dir}/${stem}Protocol.h)
    set(source ${out_dir}/${stem}Protocol.cpp)
    add_custom_command(
      OUTPUT ${header} ${source}
      COMMAND ${Python3_EXECUTABLE} ${VD_SILOGEN} ${abs} --out-dir ${out_dir} --root ${CMAKE_SOURCE_DIR}
              --depfile ${out_dir}/${stem}Protocol.d
      DEPENDS ${abs} ${VD_SILOGEN}
      DEPFILE ${out_dir}/${stem}Protocol.d
      COMMENT "silogen ${rel_dir}/${stem}.silo"
      VERBATIM)
    list(APPEND generated ${header} ${source})
    set_property(GLOBAL APPEND PROPERTY VD_SILO_HEADERS ${header})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
