/*
 * Starts child processes in process groups of their own, ends them together with their group, and
 * reads facts about processes from /proc. A Child forks, and exec_child() sets up the new process
 * and replaces it with the program. wait_for() stores the status when it reaps the child; from
 * then on signal() and the destructor leave the pid alone, since the system may reuse it. run()
 * combines a Child with a scratch directory for commands that are expected to finish.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvnexptest {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const Child::Io& io, pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);  // the test ended before the prctl
  const int in = open(io.in.c_str(), O_RDONLY);
  // Output and errors may go to the same file through two descriptors with separate offsets.
  // Appending keeps them from overwriting each other.
  const int out = open(io.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int err = open(io.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // 126 stands for a failed setup and 127 for a failed exec, much as in a shell.
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The test blocks no signal its children should see.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Parent pid and name of a process, from /proc/PID/stat.
bool stat_of(pid_t pid, pid_t* out_parent, std::string* out_comm) {
  // A process that has ended reads as empty text, which has no parentheses and gives false.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')'. From "42 (my (x) app) S 7" come the name "my (x) app" and the parent 7.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *out_comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  rest >> state >> *out_parent;
  return static_cast<bool>(rest);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Io& io) {
  // Built before the fork, because allocating memory is not async-signal-safe. The pointers refer
  // to the caller's strings, which stay alive through the exec.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) fail("cannot fork");
  if (pid_ == 0) exec_child(args, io, parent);
  setpgid(pid_, pid_);  // also here, so that the group exists before we signal it
}

Child::~Child() {
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  // The killed child still has to be reaped, or it stays a zombie; a wait interrupted by a signal
  // is repeated.
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> Child::wait_for(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A stored status ends the loop at once, so a reaped pid is not waited for again.
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      // What the child left in its group goes with it.
      ::kill(-pid_, SIGKILL);
      break;
    }
    // The deadline is checked after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return status_;
}

// Also reaps a child that has ended. An exit status of 0 is still a stored status, so it counts as
// ended.
bool Child::running() {
  return !wait_for(milliseconds(0));
}

void Child::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

int run(const std::vector<std::string>& argv, std::string* out_output, milliseconds timeout,
        const std::string& input_file) {
  ScratchDir dir("run");
  Child::Io io;
  io.in = input_file;
  io.out = dir.file("output");
  io.err = io.out;
  // Declared after dir, so on return a child that outlived its timeout is killed before its
  // directory is removed.
  Child child(argv, io);
  const std::optional<int> status = child.wait_for(timeout);
  *out_output = read_file(io.out);
  if (!status) *out_output += "\n(killed after " + std::to_string(timeout.count()) + " ms)";
  // A timeout and an end by a signal both give -1, which no exit status can be.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Takes a snapshot of all processes first, then climbs from each match towards root; root itself
// does not count. Linux keeps only 15 characters of a name, which "qvnsmi-exporter" just fills, so
// a longer comm finds nothing.
pid_t find_descendant(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    // Entries that are no process, such as "self", become 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    pid_t parent = 0;
    std::string name;
    if (pid > 0 && stat_of(pid, &parent, &name)) {
      parents[pid] = parent;
      names[pid] = name;
    }
  }
  closedir(proc);
  for (const auto& [pid, name] : names) {
    if (name != comm) continue;
    // With root 100, its child 101 and a match 102 below that, the climb goes 101, 100 and returns
    // 102. A parent absent from the snapshot gives 0 and ends the climb.
    for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == root) return pid;
    }
  }
  return -1;
}

ScratchDir::ScratchDir(const std::string& name) {
  std::string pattern = "/tmp/qvnexp-" + name + "-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
  path_ = pattern;
  // mkdtemp gives access to the owner alone; programs run as another user must be able to enter
  // too.
  chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
// closed again because the server to be started has to bind the port itself.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("cannot make a socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    fail("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A file that cannot be opened gives an empty text, not an error; the /proc readers here build on
// that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> descriptors_of(pid_t pid) {
  // Threads usually share one descriptor table, so the same number with the same target counts
  // once. Two numbers on one file, such as 1 and 2 on a log, count as two.
  std::set<std::pair<std::string, std::string>> seen;  // number, what it names
  std::vector<std::string> targets;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto task = std::filesystem::directory_iterator(tasks, error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    std::error_code listing;
    for (auto fd = std::filesystem::directory_iterator(task->path() / "fd", listing);
         !listing && fd != std::filesystem::directory_iterator(); fd.increment(listing)) {
      std::error_code link;
      const std::string target = std::filesystem::read_symlink(fd->path(), link).string();
      // A descriptor closed, or a thread ended, since the listing is none.
      if (link) continue;
      if (seen.emplace(fd->path().filename().string(), target).second) targets.push_back(target);
    }
  }
  return targets;
}

int open_descriptors(pid_t pid) {
  return static_cast<int>(descriptors_of(pid).size());
}

long resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is 6 characters long; atol skips the blanks after it and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace qvnexptest
