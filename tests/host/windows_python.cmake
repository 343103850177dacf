# plc-host.exe under Wine on the Python test library: its scripts answered
# through the stand-in python3.dll, named or found on the PATH, and the one
# line and the error answers without any Python. Run as
#   cmake -DEMULATOR=wine-run -DWINE_ROOT=DIR -DHOST=plc-host.exe -DAPP=PLC_Quelvarinto.dll
#         -DSTANDIN=python3.dll -DWORK=DIR -P windows_python.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(standin_dir ${STANDIN} DIRECTORY)

# host(name [--dll-dir DIR] args...): <name>_rc, <name>_out, <name>_err.
function(host name)
  set(emulator_args --root ${WINE_ROOT})
  if(ARGV1 STREQUAL "--dll-dir")
    list(APPEND emulator_args --dll-dir ${ARGV2})
    list(REMOVE_AT ARGN 0 1)
  endif()
  execute_process(COMMAND ${EMULATOR} ${emulator_args} ${HOST} ${ARGN}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "plc-host ${ARGN}: exit ${rc}\n${out}${err}")
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_err "${err}" PARENT_SCOPE)
endfunction()

# expect("what failed" <if condition...>); the text first, as it may hold
# semicolons.
function(expect text)
  set(condition ${ARGN})
  if(NOT (${condition}))
    message(FATAL_ERROR "plc-host under Wine with Python: ${text}")
  endif()
endfunction()

# expect_shown(output NAME VALUE): the last trace line shows NAME=VALUE.
function(expect_shown out name value)
  string(REGEX MATCHALL "tick=[^\n]*" lines "${out}")
  list(POP_BACK lines last)
  string(FIND "${last} " " ${name}=${value} " at)
  expect("the last line does not show ${name}=${value}: ${last}" at GREATER -1)
endfunction()

# The library's own expression and failing script, through the stand-in
# named and found on the PATH. A trace holds two STRINGs: the slow gear stays
# off, and each run watches two answers.
set(app_run run --library ${APP} --for 1500ms --state-dir state --force GEAR.TRIGGER=FALSE)
foreach(how named on_path)
  if(how STREQUAL "named")
    host(python ${app_run} --watch EXPR.ANSWER --watch FAIL.ANSWER --python-dll ${STANDIN})
  else()
    host(python --dll-dir ${standin_dir} ${app_run} --watch EXPR.ANSWER --watch FAIL.ANSWER)
  endif()
  expect("${how}: the run failed" python_rc EQUAL 0)
  expect("${how}: the run said: ${python_err}" NOT python_err)
  expect_shown("${python_out}" EXPR.ANSWER "'42'")
  expect_shown("${python_out}" FAIL.ANSWER "'ZeroDivisionError: division by zero'")
endforeach()

# A statement answers empty; a script reads what the init file set.
file(WRITE ${WORK}/init.py "base = 40\n")
host(statement ${app_run} --python-dll ${STANDIN} --force "STMT.SCRIPT='x = 1'" --watch STMT.ANSWER --watch STMT.DONE)
expect("the statement's run failed" statement_rc EQUAL 0)
expect_shown("${statement_out}" STMT.ANSWER "''")
expect_shown("${statement_out}" STMT.DONE "TRUE")
host(init ${app_run} --python-dll ${STANDIN} --python-init init.py --force "POLL.SCRIPT='base + 2'" --watch POLL.ANSWER)
expect("the run with an init file failed" init_rc EQUAL 0)
expect("the run with an init file said: ${init_err}" NOT init_err)
expect_shown("${init_out}" POLL.ANSWER "'42'")

# A failing init file stops the start with its exception.
file(WRITE ${WORK}/failing_init.py "raise RuntimeError('bad init')\n")
host(failing run --library ${APP} --state-dir state --python-init failing_init.py --python-dll ${STANDIN})
expect("a failing init file gave exit ${failing_rc}" failing_rc EQUAL 1)
string(FIND "${failing_err}" "RuntimeError: bad init" at)
expect("a failing init file said: ${failing_err}" at GREATER -1)

# A script that never ends is interrupted at the stop, well within its bound.
host(spin run --library ${APP} --for 1s --state-dir state --python-dll ${STANDIN}
     --force "STMT.SCRIPT='while True: pass'" --force GEAR.TRIGGER=FALSE)
expect("a spinning script gave exit ${spin_rc}" spin_rc EQUAL 0)
expect("a spinning script: ${spin_err}" NOT spin_err)

# No Python: one line at the start, and every script answered with the error.
host(none ${app_run} --python-init init.py)
expect("--python-init without Python gave exit ${none_rc}" none_rc EQUAL 1)
string(REGEX MATCH "^plc-host: --python-init: no Python found: python3.dll: [^\n]*\n$" said "${none_err}")
expect("--python-init without Python said: ${none_err}" said)
host(none run --library ${APP} --for 1s --state-dir state --watch EXPR.ANSWER)
expect("a run without Python failed" none_rc EQUAL 0)
string(REGEX MATCH "^plc-host: no Python found: python3.dll: [^\n]*; the Python blocks are answered with an error\n$" said "${none_err}")
expect("a run without Python did not say it once" said)
expect_shown("${none_out}" EXPR.ANSWER "'RuntimeError: this host has no Python'")

# An application without Python blocks has nothing to say of it.
host(plain run --for 1s --state-dir state --watch OUT_T)
expect("the product's run failed" plain_rc EQUAL 0)
expect("the product's run without Python said: ${plain_err}" NOT plain_err)

# A named DLL that is no Python is refused.
host(wrong run --library ${APP} --state-dir state --python-dll ${APP})
expect("a DLL that is no Python gave exit ${wrong_rc}" wrong_rc EQUAL 2)
string(REGEX MATCH "^plc-host: --python-dll [^\n]*PLC_Quelvarinto.dll: not a CPython 3.8 or later: it does not export Py_InitializeEx\n$" said "${wrong_err}")
expect("a DLL that is no Python: ${wrong_err}" said)
