# KorvanZipCheck.cmake - run by cpack before it writes the Windows ZIP
# (CPACK_PRE_BUILD_SCRIPTS): the archive must hold both architectures, each
# folder with its KORVAN.DLL, or no archive is written. Then the ZIP gets
# its README.txt at the top (CPACK_KORVAN_ZIP_README), and its text files
# Windows line ends (CRLF), so that Notepad shows them as they are meant.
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

file(COPY_FILE "${CPACK_KORVAN_ZIP_README}" "${CPACK_TEMPORARY_DIRECTORY}/README.txt")
# The text a user opens or a compiler reads; korvan.pc stays as pkg-config
# (a tool of the MinGW build host) reads it.
file(GLOB_RECURSE texts "${CPACK_TEMPORARY_DIRECTORY}/*.txt" "${CPACK_TEMPORARY_DIRECTORY}/*.md"
     "${CPACK_TEMPORARY_DIRECTORY}/*.scn" "${CPACK_TEMPORARY_DIRECTORY}/*.h"
     "${CPACK_TEMPORARY_DIRECTORY}/*.cmake")
foreach(text IN LISTS texts)
  file(READ "${text}" content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE "${text}" "${content}")
endforeach()
