# module.cmake - makes a PE DLL from a 16-bit module definition, with the
# Windows host linked in.
#
# korvan_win_module(<target> DEF <file.def> SOURCES ... [OBJECTS <object library>...]
#                   [REDIRECT <Internal>=<Replacement>...])
# The DLL is <target>.DLL, named and exported as the definition says: every
# export keeps its name and ordinal; REDIRECT binds an export to another
# function of the module than the one the definition names. The heap size of
# the definition reaches the module's entry as KORVAN_HEAPSIZE.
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
    string(REPLACE "|" ";" fields "${export}")
    list(GET fields 0 ordinal)
    list(GET fields 1 name)
    list(GET fields 2 internal)
    foreach(pair IN LISTS redirect)
      if(pair MATCHES "^${internal}=(.+)$")
        set(internal "${CMAKE_MATCH_1}")
      endif()
    endforeach()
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

function(korvan_win_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEF" "SOURCES;OBJECTS;REDIRECT")
  get_filename_component(def ${arg_DEF} ABSOLUTE)
  get_filename_component(def_name ${def} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  korvan_read_def(${def} def)
  set(pe_def ${CMAKE_CURRENT_BINARY_DIR}/${target}_pe.def)
  korvan_win_write_def(def ${pe_def} ${def_name} "${arg_REDIRECT}")

  set(objects "")
  foreach(lib IN LISTS arg_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${target} SHARED ${arg_SOURCES} ${objects} ${pe_def})
  target_compile_definitions(${target} PRIVATE KORVAN_HEAPSIZE=${def_HEAPSIZE})
  target_link_libraries(${target} PRIVATE korvan_winhost)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${def_NAME}
    SUFFIX ".DLL"
    # No import library: clients load the module by name and bind by ordinal.
    ENABLE_EXPORTS OFF)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()

# The host's way of making the module KORVAN (module/CMakeLists.txt).
function(korvan_host_module target)
  korvan_win_module(${target} ${ARGN})
endfunction()
