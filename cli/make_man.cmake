# Writes the manual page ej.1 from the program's own help texts, so the page
# says what `ej --help` says: the overview, then each command's text, set
# as preformatted troff. Run with -DEJ=<program> -DVERSION=<x.y.z> -DOUT=<file>.
set(commands folders probe search fetch export export-all verify stats restore)

# Text made safe for troff: backslashes and hyphens escaped, and a line
# that starts with a control character ('.' or ') kept as text.
function(troff_text in out)
  string(REPLACE "\\" "\\e" t "${in}")
  string(REPLACE "-" "\\-" t "${t}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" t "${t}")
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND ${EJ} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EJ} ${ARGN} failed: ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(overview --help)
# The overview without its usage line, which the synopsis replaces.
string(REGEX REPLACE "^Usage:[^\n]*\n" "" overview "${overview}")
troff_text("${overview}" overview)

set(page ".TH EJ 1 \"\" \"ej ${VERSION}\" \"User Commands\"
.SH NAME
ej \\- read and archive the mailboxes of one IMAP account
.SH SYNOPSIS
.B ej
.I COMMAND
.RI [ OPTIONS ]
.RI [ ARGUMENTS ]
.SH DESCRIPTION
.nf
${overview}.fi
.SH COMMANDS
")
foreach(c IN LISTS commands)
  help_of(text help ${c})
  troff_text("${text}" text)
  string(APPEND page ".SS ${c}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH FILES
.TP
.I $XDG_CONFIG_HOME/ej/config.json
(or
.IR ~/.config/ej/config.json )
the configuration file: host, port, ssl, user, ca_file, timeout_s, and the
secret as pass, pass_cmd or oauth_token.
.SH ENVIRONMENT
.TP
.B EJ_PASSWORD
the password, when no flag gives one.
.TP
.B EJ_OAUTH_TOKEN
an OAuth 2 bearer token instead of a password.
")
file(WRITE "${OUT}" "${page}")
