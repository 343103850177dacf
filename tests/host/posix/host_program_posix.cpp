// host_process on POSIX: posix_spawn with the standard streams redirected,
// signals sent with kill(2).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_program.h"

extern char** environ;

struct host_process::child {
  pid_t pid;
};

void host_process::child_deleter::operator()(child* c) const { delete c; }

void host_process::start(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in_path_.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The spawn call takes mutable char pointers, so they point into this copy, which must stay
  // alive and unresized until the call returns.
  std::vector<std::string> all = argv;
  std::vector<char*> pointers;
  for (std::string& a : all) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // The program is used as a path, with no PATH search. If the spawn fails no child is recorded,
  // and a fresh object then reports pid -1 and counts as finished.
  if (posix_spawn(&pid, pointers[0], &files, nullptr, pointers.data(), environ) == 0) child_.reset(new child{pid});
  posix_spawn_file_actions_destroy(&files);
}

host_process::~host_process() {
  if (child_) kill();
}

void host_process::signal(int number) {
  if (child_) ::kill(child_->pid, number);
}

// SIGKILL ends even a stopped child, so the blocking wait returns; it reaps the process before the
// pid is dropped.
void host_process::kill() {
  if (!child_) return;
  ::kill(child_->pid, SIGKILL);
  waitpid(child_->pid, nullptr, 0);
  child_.reset();
}

void host_process::suspend() { signal(SIGSTOP); }

long host_process::pid() const { return child_ ? child_->pid : -1; }

// Polls without blocking. An exit with 3 gives 3, death by a signal gives -1; once the child is
// reaped, later calls return true and leave exit_code alone.
bool host_process::finished(int& exit_code) {
  if (!child_) return true;
  int status = 0;
  if (waitpid(child_->pid, &status, WNOHANG) != child_->pid) return false;
  child_.reset();
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

const char* foreign_library() { return "/lib/x86_64-linux-gnu/libm.so.6"; }
