# module.cmake - makes modules for the emulated host: a shared object whose one
# exported symbol is its entry table, written from the module's .def.
#
# korvan_emu_module(<target> DEF <file.def> SOURCES ... [INCLUDES <header>...]
#                   [OBJECTS <object library>...] [ALLOW_UNDEFINED])
# <target> is the module name; the file is that name in lower case plus
# ".so". INCLUDES are the headers that declare the functions the definition
# exports. ALLOW_UNDEFINED lets the module bind symbols of the program that
# loads it (test modules only).
include_guard(GLOBAL)
include(KorvanModuleDef)
include(CheckIPOSupported)

# Whether modules are linked with link-time optimisation: optimised builds
# with the retail heap, whose lock and unlock are then inlined into the
# scheduler's queue walks. The checking heap keeps its calls (and its thread
# check), and sanitizer builds are left as they are.
set(korvan_module_ipo OFF)
if(KORVAN_HEAP STREQUAL "retail" AND NOT KORVAN_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  check_ipo_supported(RESULT korvan_ipo_ok OUTPUT korvan_ipo_why LANGUAGES CXX)
  if(korvan_ipo_ok)
    set(korvan_module_ipo ON)
  else()
    message(STATUS "modules: no link-time optimisation (${korvan_ipo_why})")
  endif()
endif()
# Global: modules are made in other directories.
set_property(GLOBAL PROPERTY KORVAN_MODULE_IPO ${korvan_module_ipo})



# Writes the entry table of the definition read into <prefix> as C++ to <out>;
# <entry> is the load routine, <includes> the headers of the exports.
function(korvan_emu_write_entry_table prefix out entry includes def_name)
  string(REPLACE "\\" "\\\\" c_description "${${prefix}_DESCRIPTION}")
  string(REPLACE "\"" "\\\"" c_description "${c_description}")
  list(LENGTH ${prefix}_EXPORTS count)

  set(text "// Generated from ${def_name} when the module is configured.\n")
  string(APPEND text "// Do not edit: change the definition instead.\n")
  string(APPEND text "#include \"platform/emu/module_table.h\"\n")
  foreach(header IN LISTS includes)
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  string(APPEND text "\nnamespace {\n\n")
  if(count GREATER 0)
    string(APPEND text "const korvan::tagMODULEEXPORT aExports[] = {\n")
    foreach(export IN LISTS ${prefix}_EXPORTS)
      korvan_def_export("${export}" e)
      string(APPEND text "    {${e_ORDINAL}, \"${e_NAME}\", "
                         "reinterpret_cast<korvan::MODULEPROC>(&${e_INTERNAL}), korvan::${e_RESIDENT}},\n")
    endforeach()
    string(APPEND text "};\n\n")
    set(exports aExports)
  else()
    set(exports nullptr)
  endif()
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "extern \"C\" __attribute__((visibility(\"default\"))) "
                     "const korvan::tagMODULETABLE ModuleEntryTable;\n\n")
  string(APPEND text "const korvan::tagMODULETABLE ModuleEntryTable = {\n")
  string(APPEND text "    korvan::MODULE_TABLE_MAGIC,\n")
  string(APPEND text "    korvan::MODULE_TABLE_VERSION,\n")
  string(APPEND text "    \"${${prefix}_NAME}\",\n")
  string(APPEND text "    \"${c_description}\",\n")
  string(APPEND text "    ${${prefix}_HEAPSIZE},\n")
  string(APPEND text "    &${entry},\n")
  string(APPEND text "    ${count},\n")
  string(APPEND text "    ${exports},\n")
  string(APPEND text "};\n")
  file(WRITE "${out}.tmp" "${text}")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.tmp")
endfunction()

function(korvan_emu_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALLOW_UNDEFINED" "DEF" "SOURCES;INCLUDES;OBJECTS")
  korvan_use_def(${arg_DEF} def)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_entry_table.cpp)
  korvan_emu_write_entry_table(def ${table} LibEntry "${arg_INCLUDES}" ${def_FILE_NAME})

  set(objects "")
  foreach(lib IN LISTS arg_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(stub "")
  get_property(ipo GLOBAL PROPERTY KORVAN_MODULE_IPO)
  if(ipo)
    # The instance stub compiled into the module itself, and the objects it
    # takes optimised with it, so that the heap calls inline.
    set(stub ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/instance.cpp)
    foreach(lib IN LISTS arg_OBJECTS)
      set_property(TARGET ${lib} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    endforeach()
  endif()
  add_library(${target} MODULE ${arg_SOURCES} ${stub} ${table} ${objects})
  if(ipo)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  string(TOLOWER ${target} file)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${file}
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module.map)
  # The instance stub before the host, so the module's heap calls bind to
  # its own copy; the version script leaves the entry table as the only
  # exported symbol.
  target_link_libraries(${target} PRIVATE korvan_platform korvan_instance korvanhost)
  target_link_options(${target} PRIVATE -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module.map)
  if(NOT KORVAN_SANITIZE AND NOT arg_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# The host's way of making the module KORVAN (module/CMakeLists.txt).
function(korvan_host_module target)
  korvan_emu_module(${target} ${ARGN})
endfunction()
