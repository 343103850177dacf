# plc-host.exe under Wine, beside the DLL and its listing: vars, a short run,
# a trace with a forced variable. Run as
#   cmake -DEMULATOR=wine-run -DWINE_ROOT=DIR -DHOST=plc-host.exe -DWORK=DIR -P windows_smoke.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(host name)
  execute_process(COMMAND ${EMULATOR} --root ${WINE_ROOT} ${HOST} ${ARGN}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "plc-host ${ARGN}: exit ${rc}\n${out}${err}")
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
endfunction()

# expect(<if condition...> "what failed")
function(expect)
  set(condition ${ARGN})
  list(POP_BACK condition text)
  if(NOT (${condition}))
    message(FATAL_ERROR "plc-host under Wine: ${text}")
  endif()
endfunction()

host(vars vars OUT_*)
expect(vars_rc EQUAL 0 "vars failed")
string(FIND "${vars_out}" "2  RES0.INSTANCE0.OUT_GAP  WORD" at)
expect(at GREATER -1 "vars does not list OUT_GAP")

host(run run --for 1s --state-dir state --watch OUT_T)
expect(run_rc EQUAL 0 "run failed")
string(FIND "${run_out}" "OUT_T=16#FFFF" at)
expect(at GREATER -1 "run shows no OUT_T=16#FFFF")
string(FIND "${run_out}" "stopped after" at)
expect(at GREATER -1 "run printed no summary")

host(trace trace --csv trace.csv --for 1s --state-dir state --watch OUT_GAP --watch OUT_T --force "OUT_GAP=16#FFFF")
expect(trace_rc EQUAL 0 "trace failed")
file(STRINGS ${WORK}/trace.csv rows)
list(LENGTH rows count)
expect(count GREATER 20 "the trace has ${count} lines")
list(GET rows 0 header)
expect(header STREQUAL "tick,time_s,OUT_GAP,OUT_T" "header ${header}")
list(SUBLIST rows 1 -1 data)
foreach(row IN LISTS data)
  string(REPLACE "," ";" cells "${row}")
  list(GET cells 2 gap)
  expect(gap STREQUAL "65535" "OUT_GAP not forced in row ${row}")
endforeach()
expect(EXISTS ${WORK}/trace.csv.json "no settings beside the trace")

# A second host on a state folder in use refuses, naming the first's PID
# from the lock file, while the first runs on to its end.
file(MAKE_DIRECTORY ${WORK}/shared)
execute_process(COMMAND sh -c [=[
  "$@" run --for 8s --state-dir shared >first.out 2>&1 &
  first=$!
  for i in $(seq 100); do [ -s shared/plc-host.lock ] && break; sleep 0.1; done
  "$@" run --for 1s --state-dir shared >second.out 2>&1
  echo "second $?"
  wait $first
  echo "first $?"
]=] sh ${EMULATOR} --root ${WINE_ROOT} ${HOST}
  WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE codes)
file(READ ${WORK}/second.out second)
file(READ ${WORK}/shared/plc-host.lock pid)
string(STRIP "${pid}" pid)
message(STATUS "two hosts on one folder: ${codes}${second}")
expect(codes STREQUAL "second 1\nfirst 0\n" "two hosts on one folder: ${codes}")
string(REGEX MATCH "^plc-host: the state folder .*shared is in use by another plc-host \\(PID ${pid}\\)\n$" refused "${second}")
expect(refused "the second host said: ${second}")

host(bad run --force "OUT_GAP=16#1FFFF")
expect(bad_rc EQUAL 2 "a bad value gave exit ${bad_rc}")

# The Modbus server itself is tested in tests/host/modbus.
host(map modbus-map --csv)
string(FIND "${map_out}" "4,input_register,RES0.INSTANCE0.OUT_GAP,WORD," at)
expect(at GREATER -1 "modbus-map has no OUT_GAP register")
