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
#   bin/korvan-sim(.exe)   the scenario runner
#   share/doc/korvan/      Linux: USING.txt, using.md, korvan-sim.md and
#                          examples/*.scn; on Windows these are in the
#                          folder itself
# Every path inside the installed files is relative to the prefix, so the
# tree (and the archives made from it) may be moved as a whole.
include(CMakePackageConfigHelpers)

set(korvan_doc ${KORVAN_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scheduler/include/korvan
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# USING.txt names what this platform's package holds: the lines of
# docs/using-the-package.txt under a "[linux]" or "[windows]" line are kept
# for that platform only, up to the next such line or "[all]".
function(korvan_using_txt platform out)
  file(READ ${PROJECT_SOURCE_DIR}/docs/using-the-package.txt text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(keep TRUE)
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[(all|linux|windows)\\]$")
      if(CMAKE_MATCH_1 STREQUAL "all" OR CMAKE_MATCH_1 STREQUAL platform)
        set(keep TRUE)
      else()
        set(keep FALSE)
      endif()
    elseif(keep)
      string(APPEND result "${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n+$" "\n" result "${result}")
  file(WRITE ${out} "${result}")
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/using-the-package.txt)
if(WIN32)
  korvan_using_txt(windows ${PROJECT_BINARY_DIR}/package/USING.txt)
else()
  korvan_using_txt(linux ${PROJECT_BINARY_DIR}/package/USING.txt)
endif()
install(FILES ${PROJECT_BINARY_DIR}/package/USING.txt DESTINATION ${korvan_doc})
# The first programs, and korvan-sim's manual with the example scenarios;
# korvan-sim (korvan-sim.exe on Windows) is installed by tools/korvan-sim.
install(FILES ${PROJECT_SOURCE_DIR}/docs/using.md ${PROJECT_SOURCE_DIR}/docs/korvan-sim.md
        DESTINATION ${korvan_doc})
file(GLOB korvan_scenarios ${PROJECT_SOURCE_DIR}/examples/*.scn)
install(FILES ${korvan_scenarios} DESTINATION ${korvan_doc}/examples)
# The emulated host's saved traces of the examples that run on both hosts,
# for korvan-sim.exe --compare where there is no Linux to make them.
file(GLOB korvan_emulated_traces ${PROJECT_SOURCE_DIR}/examples/emulated/*.trace)
install(FILES ${korvan_emulated_traces} DESTINATION ${korvan_doc}/examples/emulated)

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
  # korvan-sim (its manual and the examples are above); it finds the host
  # beside it in lib/, and the host finds the module.
  if(TARGET korvan-sim)
    file(RELATIVE_PATH korvan_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(korvan-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${korvan_bin_to_lib}")
    install(TARGETS korvan-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(KORVAN_CONFIG_WINDOWS FALSE)
  # The run path makes a program linked with the pkg-config line start from
  # any prefix, as the CMake package's imported targets do.
  set(korvan_pc_libs "-Wl,-rpath,\${libdir} -lkorvan -lkorvanhost")
else()
  return()
endif()

# The package as installed is made in package/install/. The build tree is no
# package: where find_package could be pointed at it (the build folder, or
# package/), a config file refuses, saying to install first.
set(korvan_package ${PROJECT_BINARY_DIR}/package/install)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvanConfig.cmake.in
                              ${korvan_package}/korvanConfig.cmake
                              INSTALL_DESTINATION ${KORVAN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${korvan_package}/korvanConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${korvan_package}/korvanConfig.cmake ${korvan_package}/korvanConfigVersion.cmake
        DESTINATION ${KORVAN_INSTALL_CMAKEDIR})
foreach(dir ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/korvanBuildTree.cmake.in ${dir}/korvanConfig.cmake @ONLY)
  configure_file(${korvan_package}/korvanConfigVersion.cmake ${dir}/korvanConfigVersion.cmake
                 COPYONLY)
endforeach()

file(RELATIVE_PATH korvan_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" korvan_pc_to_prefix "${korvan_pc_to_prefix}")
file(RELATIVE_PATH korvan_pc_libdir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH korvan_pc_includedir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvan.pc.in ${korvan_package}/korvan.pc @ONLY)
install(FILES ${korvan_package}/korvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
  # KORVAN_PACKAGE_X86: the 64-bit build also builds the 32-bit tree, in x86/
  # below its own, for the ZIP (the workflow preset windows-zip).
  option(KORVAN_PACKAGE_X86 "A 64-bit Windows build also builds the x86 tree for the ZIP" OFF)
  set(also ${KORVAN_PACKAGE_ALSO})
  if(KORVAN_PACKAGE_X86 AND korvan_arch STREQUAL "x64")
    include(ExternalProject)
    ExternalProject_Add(korvan_x86
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${PROJECT_BINARY_DIR}/x86
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DBUILD_TESTING=OFF -DKORVAN_BENCH=OFF
                 -DKORVAN_HEAP=${KORVAN_HEAP} -DKORVAN_WERROR=${KORVAN_WERROR}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON)
    list(APPEND also ${PROJECT_BINARY_DIR}/x86 x86)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};korvan;ALL;/${korvan_arch}")
  # The Windows ZIP is refused unless it holds both architectures; it gets
  # docs/zip-readme.txt as README.txt at its top, and CRLF line ends.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/KorvanZipCheck.cmake)
  set(CPACK_KORVAN_ZIP_README ${PROJECT_SOURCE_DIR}/docs/zip-readme.txt)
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
  # No CPACK_PACKAGING_INSTALL_PREFIX: the .deb keeps its generator's /usr,
  # and the .tar.gz's top folder is a prefix as it stands.
endif()
include(CPack)
