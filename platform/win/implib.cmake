# implib.cmake - writes a module's import libraries, run at build time by
# korvan_win_module (module.cmake):
#
#   cmake -DNM=<nm> -DOBJECT=<probe object> -DLIST=<imports list> -DDLL=<NAME.DLL>
#         -DMACHINE=<i386 | i386:x86-64> -DDLLTOOL=<dlltool> [-DLLVM_DLLTOOL=<llvm-dlltool>]
#         -DOUT_DEF=<file.def> -DOUT_A=<libname.dll.a> [-DOUT_LIB=<name.lib>] -P implib.cmake
#
# LIST holds "Internal|ordinal" a line, from the module definition. The names
# a client's object refers to are read from the probe object, compiled from
# the module's public header, so that the compiler's own decoration (on i386
# _Name@<bytes of arguments> for __stdcall, none on x64) is the one the import
# library carries. Every import binds by ordinal (NONAME), as clients of the
# module always have.
cmake_minimum_required(VERSION 3.25)

foreach(var NM OBJECT LIST DLL MACHINE DLLTOOL OUT_DEF OUT_A)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "implib.cmake: -D${var}= is required")
  endif()
endforeach()

execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "implib.cmake: ${NM} -u ${OBJECT} failed (${rc})")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
file(STRINGS ${LIST} imports)

set(text "; Generated from the module definition; do not edit.\n")
string(APPEND text "LIBRARY ${DLL}\nEXPORTS\n")
foreach(import IN LISTS imports)
  string(REPLACE "|" ";" fields "${import}")
  list(GET fields 0 internal)
  list(GET fields 1 ordinal)
  set(decorated "")
  foreach(line IN LISTS symbols)
    if(line MATCHES "[ \t]_?(${internal}(@[0-9]+)?)$")
      set(decorated "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(decorated STREQUAL "")
    message(FATAL_ERROR "implib.cmake: the public header declares no ${internal}; "
                        "${OBJECT} does not refer to it")
  endif()
  string(APPEND text "    ${decorated} @${ordinal} NONAME\n")
endforeach()
file(WRITE ${OUT_DEF} "${text}")

# dlltool names the library's members (and its temporary files) after the
# output as given: run it beside the output with the bare file name, so that
# no member name carries the build tree's path.
get_filename_component(out_a_dir ${OUT_A} DIRECTORY)
get_filename_component(out_a_name ${OUT_A} NAME)
if(out_a_dir STREQUAL "")
  set(out_a_dir .)
endif()
execute_process(COMMAND ${DLLTOOL} -m ${MACHINE} -d ${OUT_DEF} -D ${DLL} -l ${out_a_name}
                WORKING_DIRECTORY ${out_a_dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "implib.cmake: ${DLLTOOL} could not write ${OUT_A}")
endif()
if(DEFINED OUT_LIB AND NOT OUT_LIB STREQUAL "")
  execute_process(COMMAND ${LLVM_DLLTOOL} -m ${MACHINE} -d ${OUT_DEF} -D ${DLL} -l ${OUT_LIB}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "implib.cmake: ${LLVM_DLLTOOL} could not write ${OUT_LIB}")
  endif()
endif()
