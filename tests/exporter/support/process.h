// Test support for programs run as users run them: child processes that
// never outlive the test, scratch directories, free loopback ports.
#ifndef QVN_TESTS_EXPORTER_PROCESS_H_
#define QVN_TESTS_EXPORTER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvnexptest {

using std::chrono::milliseconds;

// A child process in a process group of its own, killed with everything in
// that group when the object goes (a failing test included) and, through
// the parent-death signal, when the test process itself dies.
class Child {
 public:
  struct Io {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    std::string err = "/dev/null";
  };
  explicit Child(const std::vector<std::string>& argv, const Io& io);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, waiting at most `timeout`.
  std::optional<int> wait_for(milliseconds timeout);
  bool running();
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end (at most `timeout`) and returns its exit code
// (-1 when it did not end normally); what it wrote goes to *out_output.
int run(const std::vector<std::string>& argv, std::string* out_output,
        milliseconds timeout = milliseconds(60000), const std::string& input_file = "/dev/null");

// The pid of the process named `comm` below `root` in the process tree,
// or -1.
pid_t find_descendant(pid_t root, const std::string& comm);

// A fresh directory under /tmp (so the virtual GPU's sandbox reaches it),
// removed with its contents when the object goes. Mode 0755.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that nobody listens on right now.
int free_port();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// What each descriptor of a process names ("socket:[N]", a path), from
// /proc: every thread's table, since a thread may have a table of its own
// (a copy of the process's at its start), each number with what it names
// once.
std::vector<std::string> descriptors_of(pid_t pid);
// Open descriptors (as descriptors_of counts them) and resident memory
// (KiB) of a process, from /proc.
int open_descriptors(pid_t pid);
long resident_kib(pid_t pid);

}  // namespace qvnexptest

#endif  // QVN_TESTS_EXPORTER_PROCESS_H_
