/*
 * Runs plc-host as a child whose standard streams are files in the current folder, so its output
 * can be read during the run and after it. The constructor writes the input and names the output
 * files before start launches the program; wait then polls finished and gathers both files.
 */
#include "host_program.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::atomic<int> next_capture{0};

// Read as text: Windows programs end their lines with CR LF.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

host_process::host_process(const std::vector<std::string>& args, const std::string& input) {
  // The counter keeps several children of one test program apart: host_out_0.txt, host_out_1.txt.
  const std::string n = std::to_string(next_capture++);
  const std::filesystem::path here = std::filesystem::current_path();
  in_path_ = (here / ("host_in_" + n + ".txt")).string();
  // The temporary stream closes at the end of this statement, so the input is complete before the
  // child opens it.
  std::ofstream(in_path_, std::ios::binary) << input;
  out_path_ = (here / ("host_out_" + n + ".txt")).string();
  err_path_ = (here / ("host_err_" + n + ".txt")).string();
  std::vector<std::string> argv{PLC_HOST_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv);
}

std::string host_process::out_so_far() const { return read_all(out_path_); }

program_result host_process::wait(double limit_s) {
  program_result result;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (!finished(result.exit_code)) {
    if (std::chrono::steady_clock::now() > end) {
      kill();
      result.err = "killed: did not end in time\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.out = read_all(out_path_);
  // Appended, so that a note about a kill stays in front of the program's own errors.
  result.err += read_all(err_path_);
  return result;
}

program_result run_host(const std::vector<std::string>& args, const std::string& input) {
  return host_process(args, input).wait(120);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
