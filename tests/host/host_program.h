// Runs the built plc-host as a user would, with its output captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct program_result {
  int exit_code = -1;  // -1: ended by a signal
  std::string out, err;
};

// Runs plc-host with `args` to its end.
program_result run_host(const std::vector<std::string>& args);

// plc-host running in the background.
class host_process {
 public:
  explicit host_process(const std::vector<std::string>& args);
  ~host_process();
  void signal(int number);
  pid_t pid() const { return pid_; }
  // What it has written to standard output so far.
  std::string out_so_far() const;
  // Waits for the end (at most `limit_s`, then kills it).
  program_result wait(double limit_s = 30);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text);
