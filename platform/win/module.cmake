# module.cmake - makes a PE DLL from a 16-bit module definition, with the
# Windows host linked in.
#
# korvan_win_module(<target> DEF <file.def> SOURCES ... [OBJECTS <object library>...]
#                   [REDIRECT <Internal>=<Replacement>...]
#                   [IMPORTS <Internal>... HEADER <header> HEADER_TARGET <target>])
# The DLL is <target>.DLL, named and exported as the definition says (its
# debug sections in <target>.DLL.debug, see shipped_dll.cmake): every
# export keeps its name and ordinal; REDIRECT binds an export to another
# function of the module than the one the definition names. A replacement
# written <Replacement>@<bytes> is __stdcall with <bytes> of arguments: 32-bit
# objects carry that in its name (_Name@24), so the PE definition names it
# so there and drops it on 64-bit, where there is one convention. The
# exported names and ordinals are the same on both. The heap size of the
# definition reaches the module's entry as KORVAN_HEAPSIZE.
#
# IMPORTS names the exports (by the definition's internal name) that clients
# call by name: for them the import libraries lib<name>.dll.a (MinGW) and
# <name>.lib (MSVC, made by llvm-dlltool, which the build requires: the
# package lists both) are made, binding each by its ordinal. HEADER declares them; HEADER_TARGET gives its include path. The
# paths land in the target's properties KORVAN_IMPORT_LIBRARY and
# KORVAN_MSVC_IMPORT_LIBRARY.
#
#   LIBRARY, DESCRIPTION     kept
#   EXETYPE, CODE, DATA      dropped: segment attributes mean nothing in PE
#   HEAPSIZE                 dropped from the PE definition, where it would size
#                            a program's process heap; passed at build time
#   EXPORTS                  names and ordinals kept; RESIDENTNAME dropped (PE
#                            has no resident name table)
include_guard(GLOBAL)
include(KorvanModuleDef)

# Writes the PE linker's definition for the definition read into <prefix>.
function(korvan_win_write_def prefix out def_name redirect)
  string(REPLACE "\"" "'" description "${${prefix}_DESCRIPTION}")
  set(text "; Generated from ${def_name}; do not edit.\n")
  string(APPEND text "LIBRARY ${${prefix}_NAME}.DLL\n")
  string(APPEND text "DESCRIPTION \"${description}\"\n")
  string(APPEND text "EXPORTS\n")
  foreach(export IN LISTS ${prefix}_EXPORTS)
    korvan_def_export("${export}" e)
    set(ordinal ${e_ORDINAL})
    set(name ${e_NAME})
    set(internal ${e_INTERNAL})
    foreach(pair IN LISTS redirect)
      if(pair MATCHES "^${internal}=(.+)$")
        set(internal "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(internal MATCHES "^([A-Za-z_][A-Za-z0-9_]*)@([0-9]+)$" AND NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(internal "${CMAKE_MATCH_1}")
    endif()
    if(internal STREQUAL name)
      string(APPEND text "    ${name} @${ordinal}\n")
    else()
      string(APPEND text "    ${name}=${internal} @${ordinal}\n")
    endif()
  endforeach()
  file(WRITE "${out}.tmp" "${text}")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.tmp")
endfunction()

# The import libraries of the definition read into <prefix> (see above).
function(korvan_win_import_libraries target prefix def_name imports header header_target)
  string(TOLOWER ${${prefix}_NAME} lower)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(list_text "")
  foreach(internal IN LISTS imports)
    set(found "")
    foreach(export IN LISTS ${prefix}_EXPORTS)
      korvan_def_export("${export}" e)
      if(e_INTERNAL STREQUAL internal)
        set(found ${e_ORDINAL})
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "korvan_win_module(${target}): ${def_name} exports no ${internal}")
    endif()
    string(APPEND list_text "${internal}|${found}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/${target}_imports.list CONTENT "${list_text}")

  # An object that refers to each import as the header declares it.
  set(probe "/* Generated: refers to the imports of ${def_name} as clients do. */\n")
  string(APPEND probe "#include \"${header}\"\n")
  string(APPEND probe "void (*const korvan_import_probe[])(void) = {\n")
  foreach(internal IN LISTS imports)
    string(APPEND probe "    (void (*)(void))&${internal},\n")
  endforeach()
  string(APPEND probe "};\n")
  file(CONFIGURE OUTPUT ${dir}/${target}_import_probe.c CONTENT "${probe}")
  add_library(${target}_import_probe OBJECT ${dir}/${target}_import_probe.c)
  target_link_libraries(${target}_import_probe PRIVATE ${header_target})

  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  find_program(KORVAN_DLLTOOL NAMES ${KORVAN_MINGW_PREFIX}-dlltool dlltool)
  find_program(KORVAN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(CMAKE_DLLTOOL)
    set(dlltool ${CMAKE_DLLTOOL})
  else()
    set(dlltool ${KORVAN_DLLTOOL})
  endif()
  if(NOT dlltool)
    message(FATAL_ERROR "korvan_win_module(${target}): no dlltool for the import library")
  endif()
  set(out_a ${dir}/lib${lower}.dll.a)
  set(outputs ${out_a} ${dir}/${target}_imports.def)
  # The package's USING.txt and its CMake package name <name>.lib for MSVC
  # clients: no build goes on without the tool that makes it.
  if(NOT KORVAN_LLVM_DLLTOOL OR NOT EXISTS "${KORVAN_LLVM_DLLTOOL}")
    message(FATAL_ERROR
      "korvan_win_module(${target}): llvm-dlltool not found (KORVAN_LLVM_DLLTOOL: "
      "'${KORVAN_LLVM_DLLTOOL}'). It makes lib/${lower}.lib, the import library for MSVC that "
      "the package's USING.txt and its CMake package name. Install it (Debian: apt-get install "
      "llvm) and configure again, or name it with -DKORVAN_LLVM_DLLTOOL=<path>.")
  endif()
  set(out_lib ${dir}/${lower}.lib)
  list(APPEND outputs ${out_lib})
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT=$<TARGET_OBJECTS:${target}_import_probe>
            -DLIST=${dir}/${target}_imports.list -DDLL=${${prefix}_NAME}.DLL -DMACHINE=${machine}
            -DDLLTOOL=${dlltool} -DLLVM_DLLTOOL=${KORVAN_LLVM_DLLTOOL}
            -DOUT_DEF=${dir}/${target}_imports.def -DOUT_A=${out_a} -DOUT_LIB=${out_lib}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/implib.cmake
    DEPENDS ${target}_import_probe $<TARGET_OBJECTS:${target}_import_probe> ${dir}/${target}_imports.list
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/implib.cmake
    COMMENT "Import libraries of ${${prefix}_NAME}.DLL"
    VERBATIM)
  add_custom_target(${target}_import_libraries ALL DEPENDS ${outputs})
  add_dependencies(${target} ${target}_import_libraries)
  set_target_properties(${target} PROPERTIES KORVAN_IMPORT_LIBRARY ${out_a}
                                             KORVAN_MSVC_IMPORT_LIBRARY "${out_lib}")
endfunction()

function(korvan_win_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEF;HEADER;HEADER_TARGET" "SOURCES;OBJECTS;REDIRECT;IMPORTS")
  korvan_use_def(${arg_DEF} def)
  set(pe_def ${CMAKE_CURRENT_BINARY_DIR}/${target}_pe.def)
  korvan_win_write_def(def ${pe_def} ${def_FILE_NAME} "${arg_REDIRECT}")

  set(objects "")
  foreach(lib IN LISTS arg_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    target_link_libraries(${lib} PRIVATE korvan_win_runtime)
  endforeach()
  add_library(${target} SHARED ${arg_SOURCES} ${objects} ${pe_def})
  target_compile_definitions(${target} PRIVATE KORVAN_HEAPSIZE=${def_HEAPSIZE})
  target_link_libraries(${target} PRIVATE korvan_winhost)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${def_NAME}
    SUFFIX ".DLL"
    # The linker's own import library would carry the upper-case export
    # names; clients call the mixed-case ones (IMPORTS below).
    ENABLE_EXPORTS OFF)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp
                      -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  # The DLL as it ships: none of the C++ run-time in it (its heap is the
  # host's record store in every build, platform/win/records.h), and its
  # debug sections in <NAME>.DLL.debug beside it.
  if(CMAKE_OBJCOPY)
    set(objcopy ${CMAKE_OBJCOPY})
  else()
    find_program(KORVAN_OBJCOPY NAMES ${KORVAN_MINGW_PREFIX}-objcopy objcopy REQUIRED)
    set(objcopy ${KORVAN_OBJCOPY})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${target}> -DMAP=${CMAKE_CURRENT_BINARY_DIR}/${target}.map
            -DOBJCOPY=${objcopy} -DNO_CXX_RUNTIME=ON
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shipped_dll.cmake
    VERBATIM)
  if(arg_IMPORTS)
    korvan_win_import_libraries(${target} def ${def_FILE_NAME} "${arg_IMPORTS}" "${arg_HEADER}"
                                "${arg_HEADER_TARGET}")
  endif()
endfunction()

# The host's way of making the module KORVAN (module/CMakeLists.txt).
function(korvan_host_module target)
  korvan_win_module(${target} ${ARGN})
endfunction()
