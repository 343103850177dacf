// The HTTP benches' client: raw keep-alive sockets, so that the client costs
// the machine little next to the servers it measures.
#pragma once

#include <string>

namespace raw_client {

// A loopback connection to `port` with TCP_NODELAY; -1 when refused.
int connect_to(int port);
// Reads one answer from `s` into `buffer`: the head, then as many bytes as
// its Content-Length says; what follows stays in `buffer`. False when the
// connection ends first.
bool read_answer(int s, std::string& buffer);
// Answers per second to `request`, sent again and again on each of
// `connections` keep-alive connections, over `seconds` after a warm-up.
double requests_per_second(int port, const std::string& request, int connections, double seconds);

}  // namespace raw_client
