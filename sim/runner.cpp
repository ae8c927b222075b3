#include "runner.h"

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "proc_text.h"
#include "unique_fd.h"

namespace qvnsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTerminating[] = {SIGTERM, SIGINT, SIGHUP};
// How often the leftovers are looked for while they are being ended, and
// how long those that SIGKILL ends may take to go.
constexpr milliseconds kLookAgain{10};
constexpr milliseconds kKilledGoWithin{2000};

sigset_t runner_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminating) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

int shell_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 125;
}

// In the child: the command's user, the signals a fresh program expects,
// an end together with qvnsim (set after the user switch, which clears
// it), then the command.
[[noreturn]] void exec_command(const std::vector<std::string>& command, int user,
                               const sigset_t& mask, pid_t runner) {
  if (user >= 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                    setresuid(user, user, user) != 0)) {
    perror("qvnsim: cannot switch user");
    _exit(125);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != runner) _exit(125);  // qvnsim is gone already
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  fprintf(stderr, "qvnsim: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

// The parent of a process, from /proc/PID/stat ("PID (NAME) STATE PPID ..."
// where NAME may hold any byte, so the fields count from its last ')').
pid_t parent_of(const std::string& pid) {
  const std::string text = proc_text("/proc/" + pid + "/stat");
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 4 >= text.size()) return -1;
  return static_cast<pid_t>(std::strtol(text.c_str() + name_end + 4, nullptr, 10));
}

// qvnsim's children other than the driver model's server: what the
// command left behind, reparented here.
std::vector<pid_t> leftovers(pid_t server) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != server && parent_of(name) == self) found.push_back(pid);
  }
  return found;
}

// Ends what the command left behind: SIGTERM, then SIGKILL for those still
// there after the grace period. A leftover's own children come to qvnsim
// when it ends, and get the same.
void end_leftovers(pid_t server, milliseconds grace) {
  std::set<pid_t> told;
  const Clock::time_point kill_at = Clock::now() + grace;
  const Clock::time_point give_up = kill_at + kKilledGoWithin;
  while (Clock::now() < give_up) {
    std::vector<pid_t> left = leftovers(server);
    if (left.empty()) return;
    const bool killing = Clock::now() >= kill_at;
    for (pid_t pid : left) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;  // ended: reaped now
      if (killing) {
        ::kill(pid, SIGKILL);
      } else if (told.insert(pid).second) {
        ::kill(pid, SIGTERM);
      }
    }
    std::this_thread::sleep_for(kLookAgain);
  }
  fprintf(stderr, "qvnsim: processes the command left behind did not end\n");
}

// Waits for the command, passing terminating signals on and keeping the
// grace period; notes the server's death, which ends the command too.
class Supervisor {
 public:
  Supervisor(pid_t command, int signals, const RunOptions& options)
      : command_(command), signals_(signals), options_(options) {}

  RunOutcome wait() {
    while (!reap()) {
      if (kill_at_ && Clock::now() >= *kill_at_) {
        ::kill(command_, SIGKILL);
        kill_at_.reset();
      }
      struct pollfd ready = {signals_, POLLIN, 0};
      if (::poll(&ready, 1, timeout_ms()) == 1) take_signal();
    }
    return outcome_;
  }

 private:
  // Reaps what has ended; true once the command has.
  bool reap() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == command_) {
        outcome_.status = shell_status(status);
        return true;
      }
      if (pid == options_.server) {
        outcome_.server_ended = true;
        outcome_.server_status = status;
        end_command(SIGTERM);
      }
    }
    return false;
  }

  void end_command(int sig) {
    ::kill(command_, sig);
    if (!kill_at_) kill_at_ = Clock::now() + options_.grace;
  }

  void take_signal() {
    struct signalfd_siginfo info = {};
    if (::read(signals_, &info, sizeof info) != sizeof info) return;
    if (info.ssi_signo == SIGCHLD) return;
    // A terminal's interrupt or hangup reached the command already, with
    // its whole process group, and is the command's to act on (an
    // interactive shell ignores the interrupt); a signal that a process
    // sent to qvnsim is passed on, and the grace period starts.
    const bool sent_by_a_process = static_cast<int>(info.ssi_code) <= 0;
    if (sent_by_a_process) end_command(static_cast<int>(info.ssi_signo));
  }

  int timeout_ms() const {
    if (!kill_at_) return -1;
    auto left = std::chrono::duration_cast<milliseconds>(*kill_at_ - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 0) + 1);
  }

  pid_t command_;
  int signals_;
  const RunOptions& options_;
  std::optional<Clock::time_point> kill_at_;
  RunOutcome outcome_;
};

}  // namespace

RunOutcome run_command(const std::vector<std::string>& command, const RunOptions& options) {
  // Orphans of the command come to qvnsim, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The handled signals wait in a descriptor from here on; they stay held
  // back to the end, so that a late one cannot end qvnsim before its
  // sandbox is taken down.
  const sigset_t handled = runner_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &handled, &before);
  UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals.valid()) {
    perror("qvnsim: signalfd");
    return {125, false, 0};
  }
  const pid_t runner = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    perror("qvnsim: fork");
    return {125, false, 0};
  }
  if (child == 0) exec_command(command, options.user, before, runner);
  // The terminal's quit reaches the command itself.
  signal(SIGQUIT, SIG_IGN);
  RunOutcome outcome = Supervisor(child, signals.get(), options).wait();
  end_leftovers(outcome.server_ended ? -1 : options.server, options.grace);
  return outcome;
}

}  // namespace qvnsim
