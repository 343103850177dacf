// plc-host.exe stopped by a console control event, as a harness or a
// service manager stops it: started in a process group of its own (which
// turns Ctrl-C off in it) with a console of its own, then sent Ctrl-Break on
// that console. It must stop through stopPLC: the summary printed, exit
// status 0 (what it retained reached the disk).
//
// Wine 8 sends no Ctrl-Break (GenerateConsoleCtrlEvent fails for it), so
// there Ctrl-C goes to the process group instead.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class console_host {
 public:
  // plc-host.exe with `arguments`, its output into `output`.
  console_host(const std::string& arguments, const std::filesystem::path& output) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    out_ = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = out_;
    std::string command = "\"" PLC_HOST_PROGRAM "\" " + arguments;
    // CREATE_NO_WINDOW: a console of its own that nobody sees.
    started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                              CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process_);
  }
  ~console_host() {
    if (started_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    if (started_) CloseHandle(process_.hThread), CloseHandle(process_.hProcess);
    CloseHandle(out_);
  }

  bool started() const { return started_; }

  // Ctrl-Break on its console, which this process joins for the call.
  bool send_break() {
    FreeConsole();
    if (!AttachConsole(process_.dwProcessId)) return false;
    SetConsoleCtrlHandler(nullptr, TRUE);  // the event reaches this process too where Ctrl-C stands in
    bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_.dwProcessId) ||
                GenerateConsoleCtrlEvent(CTRL_C_EVENT, process_.dwProcessId);
    FreeConsole();
    return sent;
  }

  // The exit status, or -1 when it was still running after `ms`.
  long wait(DWORD ms) {
    if (WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE out_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(ConsoleStop, CtrlBreakInANewProcessGroupStopsThroughStopPLC) {
  std::filesystem::path work = std::filesystem::current_path() / "console_stop";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::filesystem::path output = work / "output.txt";
  console_host host("run --for 60s --state-dir \"" + (work / "state").string() + "\"", output);
  ASSERT_TRUE(host.started());
  // Running: the piped view's first rows are out.
  for (int i = 0; i < 200 && read_file(output).find("tick=") == std::string::npos; ++i) Sleep(50);
  ASSERT_NE(read_file(output).find("tick="), std::string::npos) << read_file(output);

  ASSERT_TRUE(host.send_break()) << "error " << GetLastError();
  EXPECT_EQ(host.wait(10000), 0) << read_file(output);
  EXPECT_NE(read_file(output).find("stopped after"), std::string::npos) << read_file(output);
}

}  // namespace
