#include "mqtt_test_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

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

bool accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string new_file(const std::string& stem) {
  return (fs::current_path() / (stem + "_" + std::to_string(files_made++) + ".txt")).string();
}

}  // namespace

uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

background_program::background_program(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (posix_spawnp(&pid_, raw[0], &files, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);
}

void background_program::terminate() { end(SIGTERM); }
void background_program::kill() { end(SIGKILL); }

void background_program::end(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

test_broker::test_broker(const std::string& name, const std::string& config)
    : folder_((fs::current_path() / ("broker_" + name)).string()), port_(free_port()) {
  fs::create_directories(folder_);
  std::string text = config.find("listener") == std::string::npos
                         ? "listener @PORT@ 127.0.0.1\nallow_anonymous true\n" + config
                         : config;
  for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port_));
  if (geteuid() == 0) text += "\nuser root\n";  // else it drops to a user who cannot read the test's files
  std::ofstream(folder_ + "/mosquitto.conf") << text << "\npersistence_location " << folder_ << "/\n";
  start();
}

void test_broker::start() {
  process_ = std::make_unique<background_program>(
      std::vector<std::string>{"mosquitto", "-c", folder_ + "/mosquitto.conf"}, folder_ + "/log.txt");
  auto until = std::chrono::steady_clock::now() + patience;
  while (!accepts(port_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

void test_broker::stop() { process_->terminate(); }

std::string test_broker::log() const { return read_all(folder_ + "/log.txt"); }

test_subscriber::test_subscriber(const test_broker& broker, const std::vector<std::string>& topics,
                                 const std::vector<std::string>& options)
    : file_(new_file("subscriber")) {
  std::vector<std::string> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                                "-F", "%r %t %p"};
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
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a) == "1", line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

bool test_subscriber::wait_for(const std::function<bool(const std::vector<received_message>&)>& done,
                               std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done(messages())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool publish(const test_broker& broker, const std::string& topic, const std::string& payload, bool retain) {
  std::string file = new_file("payload");
  std::ofstream(file, std::ios::binary) << payload;
  std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                                "-t", topic, "-f", file};
  if (retain) argv.push_back("-r");
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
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
    bool reader_missed = step % 2 == 1 && step <= most_missed_ticks + 1 && run[i].value != run[i - 1].value;
    if (step != 1 && !reader_missed) gaps.push_back({run[i - 1].tick, step - 1});
  }
  return gaps;
}

long long json_number(const std::string& payload, const std::string& field) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  return j.is_object() && j.contains(field) && j[field].is_number() ? j[field].get<long long>() : -1;
}
