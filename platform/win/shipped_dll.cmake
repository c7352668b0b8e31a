# shipped_dll.cmake - run after the link of a module's DLL by
# korvan_win_module (module.cmake):
#
#   cmake -DDLL=<NAME.DLL> -DMAP=<link map> -DOBJCOPY=<objcopy> [-DNO_CXX_RUNTIME=ON]
#         -P shipped_dll.cmake
#
# With NO_CXX_RUNTIME, fails when the link map shows that a member of the
# C++ run-time's static libraries (libstdc++, libsupc++, libgcc_eh,
# winpthreads) went into the DLL: their static copies keep memory and
# handles past every unload. Then moves the debug sections into
# <NAME.DLL>.debug beside the DLL, which keeps only a link to that file
# (GDB finds it there).
cmake_minimum_required(VERSION 3.25)

foreach(var DLL MAP OBJCOPY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "shipped_dll.cmake: -D${var}= is required")
  endif()
endforeach()

if(NO_CXX_RUNTIME)
  file(STRINGS ${MAP} members REGEX "(libstdc\\+\\+|libsupc\\+\\+|libgcc_eh|libpthread|libwinpthread)[^/ ]*\\.a\\(")
  if(members)
    list(REMOVE_DUPLICATES members)
    list(JOIN members "\n" text)
    message(FATAL_ERROR "${DLL} links the C++ run-time, which it must not (see "
                        "platform/win/CMakeLists.txt); from ${MAP}:\n${text}")
  endif()
endif()

get_filename_component(dir ${DLL} DIRECTORY)
get_filename_component(name ${DLL} NAME)
foreach(step "--only-keep-debug;${name};${name}.debug"
             "--strip-debug;--add-gnu-debuglink=${name}.debug;${name}")
  execute_process(COMMAND ${OBJCOPY} ${step} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "shipped_dll.cmake: ${OBJCOPY} ${step} failed (${rc})")
  endif()
endforeach()
