// Runs the built plc-host as a user would, with its output captured. One
// backend per OS (posix/, win32/); this header is OS-neutral.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

struct program_result {
  int exit_code = -1;  // -1: ended by a signal, or killed
  std::string out, err;
};

// Runs plc-host with `args` to its end, `input` on its standard input.
program_result run_host(const std::vector<std::string>& args, const std::string& input = {});

// plc-host running in the background, `input` on its standard input.
class host_process {
 public:
  explicit host_process(const std::vector<std::string>& args, const std::string& input = {});
  ~host_process();
  host_process(const host_process&) = delete;
  host_process& operator=(const host_process&) = delete;

  // Asks it to stop as a user does: SIGINT is Ctrl-C, SIGTERM a request to
  // end (Windows: Ctrl-Break, or Ctrl-C where the system cannot send a
  // break). On POSIX any other signal is sent as it is.
  void signal(int number);
  // Ends it at once, with no chance to clean up, and waits for the end.
  void kill();
  // Freezes every thread of it (SIGSTOP; Windows: each thread suspended).
  void suspend();
  // Its process id; -1 once it has ended.
  long pid() const;
  // What it has written to standard output so far.
  std::string out_so_far() const;
  // Waits for the end (at most `limit_s`, then kills it).
  program_result wait(double limit_s = 30);

 private:
  struct child;  // the running program as its OS knows it
  struct child_deleter {
    void operator()(child* c) const;
  };
  // Starts the program `argv` with its standard streams on the files.
  void start(const std::vector<std::string>& argv);
  // True, with its exit code set, once the program has ended.
  bool finished(int& exit_code);

  std::unique_ptr<child, child_deleter> child_;
  std::string in_path_, out_path_, err_path_;
};

// A shared library of the system's own, which is no PLC library.
const char* foreign_library();

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text);
