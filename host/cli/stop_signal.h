// Ctrl-C and SIGTERM (Windows: Ctrl-C, Ctrl-Break, the console closed, logoff
// and shutdown) as a request to stop: the handler only sets a flag; the
// command's loop sees it and stops the PLC on its own thread.
#pragma once

#include <chrono>

void install_stop_signals();
bool stop_requested();
void request_stop();
// Sleeps up to `limit`, returning early (true) when a stop is requested.
bool wait_for_stop(std::chrono::milliseconds limit);
