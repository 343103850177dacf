// The host side of the OPC UA measurements: the product library at a given
// tick with the OPC UA server, the Modbus server and the web view, so that
// one client reads all three in the same run. Prints the servers' lines,
// serves until standard input ends, then prints the cycle statistics:
//   opcua_bench_host TICK_MS [RT_PRIORITY]   (0: the normal class)
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "host_core.h"
#include "http_server.h"
#include "modbus_server.h"
#include "opcua_service.h"

int main(int argc, char** argv) {
  int64_t tick_ns = static_cast<int64_t>((argc > 1 ? std::atof(argv[1]) : 20) * 1e6);
  host_options o;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (std::filesystem::temp_directory_path() / "plc_opcua_bench").string();
  o.rt_priority = argc > 2 ? std::atoi(argv[2]) : 0;
  std::filesystem::create_directories(o.state_dir);
  host_core core(o);
  // The library's configured tick, before anything reads it: the PLC starts
  // on it and the server samples no faster.
  *const_cast<uint64_t*>(core.library().api().tick_period_ns) = static_cast<uint64_t>(tick_ns);
  core.prepare();
  opcua_settings opcua;
  opcua.port = 0;
  std::unique_ptr<host_service> service = make_opcua_service(opcua, core);
  service->prepare(core);
  modbus_settings modbus;
  modbus_server modbus_srv(core, modbus);
  modbus_srv.listen();
  http_settings web;
  web.tokens.write_token = "opcua-bench-token-0123456789";
  http_server http(core, web);
  core.start();
  service->start(core);
  modbus_srv.start();
  fmt::print("Modbus TCP on 127.0.0.1:{}\nweb view: {} token: {}\n", modbus_srv.port(), http.url(),
             web.tokens.write_token);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  PLC_CycleStats s = core.cycle_stats();
  fmt::print("stats cycles={} overruns={} lateness_mean_ns={} lateness_max_ns={} exec_max_ns={}\n", s.cycles,
             s.overruns, s.latency_mean_ns, s.latency_max_ns, s.exec_max_ns);
  service->stop();
  modbus_srv.stop();
  http.stop();
  core.stop();
  return 0;
}
