# Installs the build tree into a fresh prefix and checks the manual page
# there: share/man/man1/ej.1 exists, and groff (or man -l) renders it
# without a warning, with every command in it. Run with -DBUILD_DIR=<dir>
# -DWORK_DIR=<scratch dir> -DMANDIR=<share/man>.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(page "${WORK_DIR}/${MANDIR}/man1/ej.1")
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "no manual page at ${page}")
endif()

find_program(GROFF groff)
find_program(MAN man)
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww "${page}" OUTPUT_VARIABLE text ERROR_VARIABLE warnings
                  RESULT_VARIABLE rc)
elseif(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat ${MAN} -l "${page}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE rc)
else()
  message(STATUS "neither groff nor man: the page exists, its rendering is not checked")
  file(REMOVE_RECURSE "${WORK_DIR}")
  return()
endif()
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "rendering ${page} failed (${rc}): ${warnings}")
endif()
# groff marks bold by overstriking; the words are compared without it.
string(REGEX REPLACE ".\b" "" text "${text}")
foreach(want "ej - read and archive" "Usage: ej export-all --dir DIR" "--password-command CMD" "--exclude PATTERN"
        "Usage: ej search FOLDER [FILTER OPTIONS]" "Usage: ej restore DIR --folder NAME" "EJ_PASSWORD")
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks \"${want}\":\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
