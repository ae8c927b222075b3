#include "stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "unique_fd.h"

namespace qvnsim {
namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Every named process record of the scenario, by recorded pid.
std::vector<ProcessRecord*> named_records(Scenario& scenario) {
  std::vector<ProcessRecord*> named;
  auto collect = [&](Statistics& stats) {
    for (ProcessRecord& record : stats.processes) {
      if (!record.caller && !record.name.empty()) named.push_back(&record);
    }
  };
  collect(scenario.statistics);
  for (auto& [node, stats] : scenario.card_statistics) collect(stats);
  return named;
}

// The NUL-separated arguments of a process; empty when it has gone (a
// process that ends while its file is read fails the read with ESRCH).
std::string command_line_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (fd.valid() && text.size() < 65536 && (n = ::read(fd.get(), buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

StandIns::StandIns(Scenario& scenario) {
  std::map<uint32_t, pid_t> started;
  try {
    for (ProcessRecord* record : named_records(scenario)) {
      auto it = started.find(record->pid);
      if (it == started.end()) {
        it = started.emplace(record->pid, start(record->pid, record->name)).first;
      }
      record->stand_in = it->second;
    }
  } catch (...) {
    end_all();
    throw;
  }
}

StandIns::~StandIns() {
  end_all();
}

void StandIns::end_all() {
  for (pid_t pid : pids_) {
    // Only a child not yet reaped is ours to end: a reaped pid may be anyone's.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
}

// The stand-in is qvnsim itself, run again, so that its command line says
// what it stands for; it reports on a pipe once it bears the name.
pid_t StandIns::start(uint32_t recorded_pid, const std::string& name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("cannot make a stand-in's pipe");
  UniqueFd ready(fds[0]), theirs(fds[1]);
  const std::string pid_text = std::to_string(recorded_pid);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail_errno("cannot start a stand-in process");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    ::fcntl(theirs.get(), F_SETFD, 0);
    const std::string fd_text = std::to_string(theirs.get());
    const char* argv[] = {"qvnsim",     kStandInCommand, pid_text.c_str(),
                          name.c_str(), fd_text.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  pids_.push_back(pid);
  theirs.reset();
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(ready.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    throw std::runtime_error("the stand-in for process " + pid_text + " (" + name +
                             ") did not start");
  }
  return pid;
}

void be_stand_in(const std::string& name, int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, name.c_str());
  char byte = 1;
  (void)!::write(ready_fd, &byte, 1);
  ::close(ready_fd);
  for (;;) ::pause();
}

bool stand_in_of(pid_t pid, uint32_t* out_recorded_pid, std::string* out_name) {
  const std::string text = command_line_of(pid);
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (args.size() != 5 || args[0] != "qvnsim" || args[1] != kStandInCommand) return false;
  char* end = nullptr;
  unsigned long recorded = std::strtoul(args[2].c_str(), &end, 10);
  if (args[2].empty() || *end != '\0' || recorded == 0 || recorded > UINT32_MAX) return false;
  *out_recorded_pid = static_cast<uint32_t>(recorded);
  *out_name = args[3];
  return true;
}

}  // namespace qvnsim
