// host_process on Windows: CreateProcess with the standard streams on files,
// stop requests as console control events.
//
// The program gets a console of its own without a window (a test program
// under Wine has none to share), and a stop is sent on that console: the test
// attaches to it for the moment of the send. Wine 8 delivers only Ctrl-C
// there (a break is refused), so SIGTERM falls back to Ctrl-C.
#include <windows.h>

#include <mutex>

#include "host_program.h"

struct host_process::child {
  PROCESS_INFORMATION process;
  ~child() {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
};

void host_process::child_deleter::operator()(child* c) const { delete c; }

namespace {

// Console juggling and inheritable handles belong to the whole test
// program: one child at a time.
std::mutex process_mutex;

// One argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, '\\');
  return q + "\"";
}

HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// While attached to a child's console the test would get its events too.
BOOL WINAPI ignore_control_event(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// Sends `event` to every process on the console of process `pid`; under
// process_mutex.
bool send_console_event(DWORD pid, DWORD event) {
  static bool ignoring = false;
  if (!ignoring) ignoring = SetConsoleCtrlHandler(ignore_control_event, TRUE) != 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
         err = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  bool sent = AttachConsole(pid) && GenerateConsoleCtrlEvent(event, 0);
  FreeConsole();
  // Attaching replaced the standard handles with the console's.
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  return sent;
}

}  // namespace

void host_process::start(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + quoted(a);
  std::lock_guard<std::mutex> lock(process_mutex);
  HANDLE in = inheritable_file(in_path_, GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable_file(out_path_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable_file(err_path_, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(argv[0].c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &startup, &process))
    child_.reset(new child{process});
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

host_process::~host_process() {
  if (child_) kill();
}

void host_process::signal(int number) {
  if (!child_) return;
  std::lock_guard<std::mutex> lock(process_mutex);
  DWORD pid = child_->process.dwProcessId;
  if (number == SIGINT || (number == SIGTERM && !send_console_event(pid, CTRL_BREAK_EVENT)))
    send_console_event(pid, CTRL_C_EVENT);
}

void host_process::kill() {
  if (!child_) return;
  TerminateProcess(child_->process.hProcess, 1);
  WaitForSingleObject(child_->process.hProcess, INFINITE);
  child_.reset();
}

void host_process::suspend() {
  if (!child_) return;
  using suspend_call = LONG(NTAPI*)(HANDLE);
  static const auto suspend_process = reinterpret_cast<suspend_call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtSuspendProcess")));
  if (suspend_process) suspend_process(child_->process.hProcess);
}

long host_process::pid() const { return child_ ? static_cast<long>(child_->process.dwProcessId) : -1; }

bool host_process::finished(int& exit_code) {
  if (!child_) return true;
  if (WaitForSingleObject(child_->process.hProcess, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(child_->process.hProcess, &code);
  child_.reset();
  exit_code = static_cast<int>(code);
  return true;
}

const char* foreign_library() { return "C:\\windows\\system32\\kernel32.dll"; }
