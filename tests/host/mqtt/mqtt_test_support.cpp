/*
 * Runs the mosquitto command-line clients as child processes and turns what they record into data
 * a test can check. A subscriber's client writes lines to a file; messages() reads and parses that
 * whole file again on each call, and wait_for() polls it until a condition holds or the time is
 * up. flips() reduces the messages of one variable to one entry per tick, and unexplained_gaps()
 * compares neighbouring entries of that result. Subscribers and publish() draw their file names
 * from one shared counter, so they do not write over each other within a process.
 */
#include "mqtt_test_support.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<int> files_made{0};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes a name and creates no file. The number rises across stems, so "subscriber_0.txt" may be
// followed by "payload_1.txt".
std::string new_file(const std::string& stem) {
  return (fs::current_path() / (stem + "_" + std::to_string(files_made++) + ".txt")).string();
}

}  // namespace

test_broker::test_broker(const std::string& name, const std::string& config)
    : local_mosquitto((fs::current_path() / ("broker_" + name)).string(), config) {}

std::string test_broker::log() const { return read_all(log_file()); }

test_subscriber::test_subscriber(const test_broker& broker, const std::vector<std::string>& topics,
                                 const std::vector<std::string>& options)
    : file_(new_file("subscriber")) {
  // The format prints the retain flag, topic and payload, which messages() takes apart again. The
  // caller's options follow it, so a -F among them takes the place of this one.
  std::vector<std::string> argv{
      "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-F", "%r %t %p"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string& t : topics) {
    argv.push_back("-t");
    argv.push_back(t);
  }
  process_ = std::make_unique<background_program>(argv, file_);
  std::this_thread::sleep_for(300ms);  // subscribed by then on loopback
}

std::vector<received_message> test_subscriber::messages() const {
  std::vector<received_message> out;
  for (const std::string& line : lines_of(read_all(file_))) {
    // Only the first two spaces separate fields, so a payload keeps its own spaces. A payload with
    // a line break would be split over several lines, which is why binary ones are asked for in
    // hex.
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a) == "1", line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

bool test_subscriber::wait_for(const std::function<bool(const std::vector<received_message>&)>& done,
                               std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  while (!done(messages())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool publish(const test_broker& broker, const std::string& topic, const std::string& payload, bool retain) {
  // The payload goes through a file because it may be megabytes long or hold arbitrary bytes,
  // which a command-line argument cannot carry. The temporary stream closes at the end of its
  // statement, so the file is complete before the client starts.
  std::string file = new_file("payload");
  std::ofstream(file, std::ios::binary) << payload;
  std::vector<std::string> argv{
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t", topic, "-f", file};
  if (retain) argv.push_back("-r");
  // These pointers lead into the strings of argv, which must not change until the spawn. The list
  // has to end in a null pointer.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
  // The client must have ended before its payload file is removed, and its exit code is the
  // result.
  waitpid(pid, &status, 0);
  fs::remove(file);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> plc_host_args(const std::string& library, const std::string& state,
                                       std::vector<std::string> args) {
  args.insert(args.end(), {"--library", library, "--state-dir", (fs::current_path() / state).string()});
  return args;
}

std::vector<received_message> on_topic(const std::vector<received_message>& all, const std::string& topic) {
  std::vector<received_message> out;
  for (const received_message& m : all)
    if (m.topic == topic) out.push_back(m);
  return out;
}

std::vector<flip> flips(const std::vector<received_message>& select_messages) {
  std::vector<flip> run;
  std::set<long long> seen;
  for (const received_message& m : select_messages) {
    nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
    // insert() reports true only for a tick not seen before, so a second delivery of a message is
    // dropped. A payload that does not parse is not an object and is skipped.
    if (j.is_object() && seen.insert(j["tick"].get<long long>()).second)
      run.push_back({j["tick"].get<long long>(), j["value"].get<bool>()});
  }
  return run;
}

std::vector<std::pair<long long, long long>> unexplained_gaps(const std::vector<flip>& run) {
  constexpr long long most_missed_ticks = 8;
  std::vector<std::pair<long long, long long>> gaps;
  for (size_t i = 1; i < run.size(); ++i) {
    long long step = run[i].tick - run[i - 1].tick;
    // From tick 10 (true) to 13 (false) the step is 3 and the value differs, so the reader may
    // have missed two ticks. From 10 to 12 the step is even and {10, 1} is reported. The largest
    // step accepted is 9, which is 8 missing ticks; zero and negative steps are reported too.
    bool reader_missed = step % 2 == 1 && step <= most_missed_ticks + 1 && run[i].value != run[i - 1].value;
    if (step != 1 && !reader_missed) gaps.push_back({run[i - 1].tick, step - 1});
  }
  return gaps;
}

long long json_number(const std::string& payload, const std::string& field) {
  // Returns -1 for a payload that is not a JSON object and for a field that is absent or not a
  // number, so it suits fields that are never negative.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  return j.is_object() && j.contains(field) && j[field].is_number() ? j[field].get<long long>() : -1;
}
