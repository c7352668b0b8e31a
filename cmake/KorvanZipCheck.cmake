# KorvanZipCheck.cmake - run by cpack before it writes the Windows ZIP
# (CPACK_PRE_BUILD_SCRIPTS): the archive must hold both architectures, each
# folder with its KORVAN.DLL, or no archive is written.
set(missing "")
foreach(folder x64 x86)
  if(NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}/${folder}/bin/KORVAN.DLL")
    list(APPEND missing ${folder}/)
  endif()
endforeach()
if(missing)
  list(JOIN missing " and " missing)
  message(FATAL_ERROR
    "korvan: the Windows ZIP would lack ${missing}; no archive is written. Build both "
    "architectures into it with one command:\n"
    "  cmake --workflow --preset windows-zip\n"
    "or build the x86 tree first and name it: "
    "-DKORVAN_PACKAGE_ALSO=\"<absolute build dir of package-windows-i686>;x86\"")
endif()
