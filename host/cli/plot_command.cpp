#include "commands.h"

void add_plot_command(CLI::App&, int&) {}
