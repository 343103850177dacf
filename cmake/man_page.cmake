# Writes plc-host's manual page from its own --help texts (the program's
# and each command's), so it says what the program does.
#   cmake -DHOST=plc-host -DVERSION=x.y.z -DOUT=plc-host.1 -P man_page.cmake
function(help_text out)
  execute_process(COMMAND ${HOST} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${HOST} ${ARGN} --help failed")
  endif()
  string(REPLACE "${HOST}" "plc-host" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_text(main)
string(REGEX MATCH "Subcommands:\n.*" listed "${main}")
string(REGEX MATCHALL "\n  [a-z-]+" commands "${listed}")
set(page ".TH PLC-HOST 1 \"\" \"plc-host ${VERSION}\" \"User Commands\"
.SH NAME
plc-host \\- runs the PLC, watches, forces, traces and plots its variables by name
.SH SYNOPSIS
.B plc-host
.I command
.RI [ options ]
.SH DESCRIPTION
.nf
${main}.fi
.SH COMMANDS
")
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  help_text(text ${command})
  string(APPEND page ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH FILES
.TP
.I /var/lib/plc-host
state folder of the service plc-host.service: retain files, the web view's token
.SH SEE ALSO
The README in the package's documentation folder.
")
file(WRITE ${OUT} "${page}")
