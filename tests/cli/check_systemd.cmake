# Checks the systemd units in contrib/systemd with systemd-analyze verify:
# an instance of each template, with the program's path pointed at this
# build's ej (verify wants the command to exist). Any warning fails too.
# Run with -DANALYZE=<systemd-analyze> -DSOURCE_DIR=<tree> -DEJ=<program>
# -DWORK_DIR=<scratch dir>.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(READ "${SOURCE_DIR}/contrib/systemd/ej-archive@.service" service)
string(REPLACE "/usr/local/bin/ej" "${EJ}" service "${service}")
file(WRITE "${WORK_DIR}/ej-archive@work.service" "${service}")
file(COPY_FILE "${SOURCE_DIR}/contrib/systemd/ej-archive@.timer" "${WORK_DIR}/ej-archive@work.timer")
execute_process(COMMAND ${ANALYZE} verify --man=no "${WORK_DIR}/ej-archive@work.service"
                        "${WORK_DIR}/ej-archive@work.timer"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
