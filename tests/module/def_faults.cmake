# def_faults.cmake - the reader of module definitions refuses faulty ones,
# naming the file and line, and reads a sound one with every form of EXPORTS
# entry.
#   cmake -DREADER=<KorvanModuleDef.cmake> -DWORK=<scratch dir> -P def_faults.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK}")
set(failures 0)

set(head "LIBRARY FAULTY\nDESCRIPTION 'x'\nHEAPSIZE 16\n")

# name|definition text|words the error must hold
set(cases
  "no-library|DESCRIPTION 'x'\nEXPORTS\n  A @1\n|no LIBRARY statement"
  "application|NAME APP\nDESCRIPTION 'x'\n|:1: NAME makes an application"
  "no-description|LIBRARY FAULTY\nEXPORTS\n  A @1\n|no DESCRIPTION"
  "no-ordinal|${head}EXPORTS\n  WEP @1\n  NOORD\n|:6: export NOORD has no @ordinal"
  "ordinal-twice|${head}EXPORTS\n  A @2\n  B @2\n|:6: ordinal 2 is given twice"
  "name-twice|${head}EXPORTS\n  A @2\n  A=Other @3\n|:6: export A is given twice"
  "lower-case|${head}EXPORTS\n  Wep @1\n|:5: exported name Wep must be upper case"
  "ordinal-zero|${head}EXPORTS\n  A @0\n|:5: export A: ordinal 0 is outside"
  "ordinal-big|${head}EXPORTS\n  A @65536\n|:5: export A: ordinal 65536 is outside"
  "unknown-flag|${head}EXPORTS\n  A @1 RESIDENT\n|:5: export A: unknown flag 'RESIDENT'"
  "heap-big|LIBRARY FAULTY\nDESCRIPTION 'x'\nHEAPSIZE 65536\n|:3: HEAPSIZE 65536 does not fit"
  "heap-word|LIBRARY FAULTY\nDESCRIPTION 'x'\nHEAPSIZE lots\n|:3: HEAPSIZE needs a number"
  "stray|${head}WHATEVER 1\n|:4: unknown statement 'WHATEVER 1'"
  "unquoted|LIBRARY FAULTY\nDESCRIPTION no quotes\n|:2: DESCRIPTION needs its text in quotes"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  list(GET parts 2 expect)
  file(WRITE "${WORK}/${name}.def" "${text}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DDEF=${WORK}/${name}.def -P ${READER}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  string(FIND "${err}" "${expect}" at)
  string(FIND "${err}" "${name}.def:" named)
  if(rc EQUAL 0 OR at EQUAL -1 OR named EQUAL -1)
    message(SEND_ERROR "${name}: expected a failure saying '${expect}', got (${rc}): ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A sound definition in every form the 16-bit linker takes.
file(WRITE "${WORK}/sound.def"
  "; comment; with [brackets]\n"
  "library  Sound   ; lower-case keyword and name\n"
  "DESCRIPTION 'a \"quoted\" \\ back; [kept]'   ; and a comment\n"
  "EXETYPE WINDOWS 3.10\n"
  "heapsize 0x2000\n"
  "EXPORTS WEP @1 RESIDENTNAME\n"
  "  SECOND=Second@2 NODATA 4\n"
  "\n"
  "  LAST  =  Last  @  65535\n"
  "  TENTH=Tenth@10\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DDEF=${WORK}/sound.def -P ${READER}
  RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "sound: the reader failed: ${out}")
else()
  foreach(expect
      "name=SOUND\n"
      "description=a \"quoted\" \\ back; [kept]\n"
      "heapsize=8192\n"
      "export=1|WEP|WEP|TRUE\nexport=2|SECOND|Second|FALSE\nexport=10|TENTH|Tenth|FALSE\nexport=65535|LAST|Last|FALSE\n")
    string(FIND "${out}" "${expect}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "sound: expected '${expect}' in what the reader found:\n${out}")
    endif()
  endforeach()
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} faulty definitions were not refused as expected")
endif()
