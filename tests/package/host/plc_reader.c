/* A host built against the installed library: finds a variable in the
 * listing, starts the PLC, reads the variable from one trace and stops.
 *   plc_reader [PATH]   (default RES0.INSTANCE0.OUT_T, a WORD) */
#include <PLC_Quelvarinto.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* wanted = argc > 1 ? argv[1] : "RES0.INSTANCE0.OUT_T";
  char line[256], path[160] = "", type[32] = "";
  unsigned index = 0;
  FILE* listing = fopen(PLC_VARIABLES_CSV, "r");
  while (listing && fgets(line, sizeof line, listing))
    if (sscanf(line, "%u,%159[^,],%31[^,]", &index, path, type) == 3 && strcmp(path, wanted) == 0) break;
  if (strcmp(path, wanted) != 0 || strcmp(type, "WORD") != 0) {
    fprintf(stderr, "plc_reader: no WORD %s in %s\n", wanted, PLC_VARIABLES_CSV);
    return 1;
  }
  if (startPLC(0, NULL) != 0) return 1;
  suspendDebug(0);
  RegisterDebugVariable(index, NULL);
  resumeDebug();
  uint32_t tick = 0, size = 0;
  void* buffer = NULL;
  int failed = GetDebugData(&tick, &size, &buffer) != 0 || size != 2;
  uint16_t value = 0;
  if (!failed) memcpy(&value, buffer, sizeof value);
  FreeDebugData();
  stopPLC();
  if (!failed) printf("%s=%u at tick %u, library %s\n", wanted, value, tick, PLC_GetVersion());
  return failed;
}
