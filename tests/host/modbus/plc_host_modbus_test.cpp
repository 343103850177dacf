// plc-host with Modbus end to end: `run --modbus` polled by pymodbus (a
// SCADA client's library) and the command line's answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct program_result {
  int status;
  std::string output;
};

// Runs a command line through the shell; output and errors together.
program_result run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string plc_host(const std::string& arguments) {
  return std::string(PLC_HOST_PROGRAM) + " " + arguments + " --library " + PLC_LIBRARY_PATH;
}

// plc-host started in the background and read until it announces the port
// it got (the first group of `announcement`); the rest of its output is kept.
class announcing_program {
 public:
  announcing_program(const std::string& command, const std::regex& announcement)
      : pipe_(popen((command + " 2>&1").c_str(), "r")) {
    std::smatch found;
    while (pipe_ && fgets(buffer_, sizeof buffer_, pipe_)) {
      output_ += buffer_;
      std::string line = buffer_;
      if (std::regex_search(line, found, announcement)) {
        port_ = found[1];
        break;
      }
    }
  }
  ~announcing_program() {
    if (pipe_) pclose(pipe_);
  }
  // Empty when it never announced one.
  const std::string& port() const { return port_; }
  const std::string& output() const { return output_; }
  // Reads the rest of its output and waits for it to end; its status.
  int finish() {
    while (fgets(buffer_, sizeof buffer_, pipe_)) output_ += buffer_;
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_;
  char buffer_[512];
  std::string output_, port_;
};

TEST(PlcHostModbus, PymodbusReadsTheApplicationsTimingAndIsRefusedWrites) {
  // The port is free when the server gets it; the one it got is announced on standard output.
  std::string state = (std::filesystem::current_path() / "state").string();
  announcing_program host(plc_host("run --for 7s --watch OUT_GAP --modbus 127.0.0.1:0 --state-dir " + state),
                          std::regex(R"(Modbus TCP on 127\.0\.0\.1:(\d+))"));
  ASSERT_FALSE(host.port().empty()) << host.output();
  int status = -1;
  std::thread drain([&] { status = host.finish(); });  // it prints a line per tick meanwhile
  program_result client = run(std::string("/usr/bin/python3 ") + PYMODBUS_CLIENT + " " + host.port() + " " +
                              PLC_HOST_PROGRAM + " " + PLC_LIBRARY_PATH);
  drain.join();
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.output();
  EXPECT_NE(host.output().find("stopped after"), std::string::npos) << host.output();
}

TEST(PlcHostModbus, CommandLineErrorsAreOneLineAndExitTwo) {
  struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"run --for 1s --modbus-writable OUT_GAP", "--modbus-writable requires --modbus"},
      {"run --for 1s --modbus localhost:1502", "--modbus localhost:1502: expected ADDR:PORT"},
      {"run --for 1s --modbus 127.0.0.1:70000", "expected ADDR:PORT"},
      {"run --for 1s --modbus 127.0.0.1:0 --modbus-writable NO_SUCH_VARIABLE", "NO_SUCH_VARIABLE"},
      {"modbus-map --modbus-word-order middle", "--modbus-word-order"},
  };
  for (auto& c : cases) {
    program_result r =
        run(plc_host(c.arguments) + " --state-dir " + (std::filesystem::current_path() / "state").string());
    EXPECT_EQ(r.status, 2) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
  }
}

TEST(PlcHostModbus, MapIsPrintedAsCsv) {
  program_result r = run(plc_host("modbus-map --csv --modbus-word-order low-first"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("address,table,path,type,word_order\n", 0), 0u);
  EXPECT_NE(r.output.find("\n4,input_register,RES0.INSTANCE0.OUT_GAP,WORD,\n"), std::string::npos);
  EXPECT_NE(r.output.find("\n118,holding_register,RES0.INSTANCE0.TOF1.ET,TIME,low-first\n"), std::string::npos);
  EXPECT_EQ(r.output.find("coil,RES0.INSTANCE0.OUT_GAP"), std::string::npos) << "a WORD has no coil";
}

// With the web view running, the map is served as JSON behind the token.
TEST(PlcHostModbus, MapIsServedByTheWebView) {
  std::string state = (std::filesystem::current_path() / "state").string();
  const std::string token = "modbus-map-test-token-0123";
  announcing_program web(
      "PLC_HOST_TOKEN=" + token + " " + plc_host("serve --for 4s --http 127.0.0.1:0 --state-dir " + state),
      std::regex(R"(http://127\.0\.0\.1:(\d+)/)"));
  ASSERT_FALSE(web.port().empty()) << web.output();
  std::string url = "http://127.0.0.1:" + web.port() + "/api/modbus-map";
  std::string fetch =
      "import json, sys, urllib.request\n"
      "r = urllib.request.Request(sys.argv[1], headers={'Authorization': 'Bearer ' + sys.argv[2]})\n"
      "m = json.load(urllib.request.urlopen(r))\n"
      "e = [x for x in m['entries'] if x['path'] == 'RES0.INSTANCE0.OUT_GAP']\n"
      "print(sorted((x['table'], x['address']) for x in e))\n";
  program_result client = run("/usr/bin/python3 -c \"" + fetch + "\" " + url + " " + token);
  web.finish();
  ASSERT_EQ(client.status, 0) << client.output << web.output();
  EXPECT_EQ(client.output, "[('holding_register', 4), ('input_register', 4)]\n") << web.output();
}

}  // namespace
