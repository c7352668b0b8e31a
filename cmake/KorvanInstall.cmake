# KorvanInstall.cmake - what cmake --install puts where, the CMake package
# (find_package(korvan CONFIG)), the pkg-config file and the archives (CPack).
#
#   include/korvan/        korvan.h, client.h; on Linux also host.h and
#                          platform/platform.h, the emulated host's API
#   bin/KORVAN.DLL         Windows: the module
#   lib/                   Windows: libkorvan.dll.a (MinGW), korvan.lib (MSVC);
#                          Linux: libkorvan.a (the import library) and
#                          libkorvanhost.so (the emulated host)
#   lib/korvan/korvan.so   Linux: the module, where the host looks by itself
#   lib/cmake/korvan/      korvanConfig.cmake, korvanConfigVersion.cmake
#   lib/pkgconfig/         korvan.pc
# Every path inside the installed files is relative to the prefix, so the
# tree (and the archives made from it) may be moved as a whole.
include(CMakePackageConfigHelpers)

set(korvan_doc ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  set(korvan_doc .)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scheduler/include/korvan
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/using-the-package.txt DESTINATION ${korvan_doc}
        RENAME USING.txt)

if(WIN32)
  if(TARGET KORVAN)
    install(TARGETS KORVAN RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    get_target_property(korvan_implib KORVAN KORVAN_IMPORT_LIBRARY)
    get_target_property(korvan_msvc_implib KORVAN KORVAN_MSVC_IMPORT_LIBRARY)
    install(FILES ${korvan_implib} ${korvan_msvc_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(KORVAN_CONFIG_WINDOWS TRUE)
  set(korvan_pc_libs "-lkorvan")
elseif(TARGET korvanhost AND TARGET korvan_import)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/emu/host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvan)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/platform.h ${PROJECT_SOURCE_DIR}/platform/heap_audit.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvan/platform)
  set_target_properties(korvanhost PROPERTIES EXPORT_NAME host)
  set_target_properties(korvan_headers PROPERTIES EXPORT_NAME headers)
  install(TARGETS korvanhost korvan_import korvan_headers EXPORT korvanTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The module binds the host that loaded it; $ORIGIN finds it besides.
  file(RELATIVE_PATH korvan_module_to_lib ${CMAKE_INSTALL_PREFIX}/${KORVAN_INSTALL_MODULEDIR}
       ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(KORVAN PROPERTIES INSTALL_RPATH "$ORIGIN/${korvan_module_to_lib}")
  install(TARGETS KORVAN LIBRARY DESTINATION ${KORVAN_INSTALL_MODULEDIR})
  install(EXPORT korvanTargets NAMESPACE korvan:: DESTINATION ${KORVAN_INSTALL_CMAKEDIR})
  set(KORVAN_CONFIG_WINDOWS FALSE)
  set(korvan_pc_libs "-lkorvan -lkorvanhost")
else()
  return()
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvanConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/korvanConfig.cmake
                              INSTALL_DESTINATION ${KORVAN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/korvanConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/korvanConfig.cmake
              ${PROJECT_BINARY_DIR}/package/korvanConfigVersion.cmake
        DESTINATION ${KORVAN_INSTALL_CMAKEDIR})

file(RELATIVE_PATH korvan_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" korvan_pc_to_prefix "${korvan_pc_to_prefix}")
file(RELATIVE_PATH korvan_pc_libdir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH korvan_pc_includedir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvan.pc.in ${PROJECT_BINARY_DIR}/package/korvan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/korvan.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Archives: cpack --config <build>/CPackConfig.cmake, into <build>/packages.
set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VENDOR "KORVAN")
set(CPACK_PACKAGE_CONTACT "KORVAN developers <korvan@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Repeated delivery of a window message at a fixed period, with its import libraries")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/docs/using-the-package.txt)
if(WIN32)
  # One folder per architecture (x64, x86, as Windows names them), each a
  # prefix of its own for CMAKE_PREFIX_PATH. KORVAN_PACKAGE_ALSO names the
  # build trees of further architectures to put in the same ZIP, as
  # <build dir>;<folder> pairs; each must have been built before cpack runs.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(korvan_arch x64)
  else()
    set(korvan_arch x86)
  endif()
  set(KORVAN_PACKAGE_ALSO "" CACHE STRING "More Windows build trees for the ZIP: <dir>;<folder>...")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};korvan;ALL;/${korvan_arch}")
  set(also ${KORVAN_PACKAGE_ALSO})
  while(also)
    list(POP_FRONT also dir folder)
    if(NOT folder OR NOT IS_ABSOLUTE "${dir}")
      message(FATAL_ERROR "KORVAN_PACKAGE_ALSO: <absolute build dir>;<folder> pairs, "
                          "not '${dir}' '${folder}'")
    endif()
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${dir}" korvan ALL "/${folder}")
  endwhile()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
