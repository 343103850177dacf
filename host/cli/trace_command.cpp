#include "commands.h"

void add_trace_command(CLI::App&, int&) {}
