/*
 * Gives the tests their means to start the virtual GPU, run calls under special conditions and
 * turn the trace log into comparable values. A fixture test boots a scenario, calls the library,
 * and reads back the log, which read_trace parses and the trace_events functions narrow down.
 * Calls that need another user or a time limit run in a forked child that reports its 32-bit
 * result through a pipe. Captured output goes to an in-memory file, read only once the writer is
 * done.
 */
#include "gpu_test.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace qvntest {
namespace {

// Reads everything from a descriptor from its start.
std::string read_fd(int fd) {
  std::string text;
  char buf[4096];
  // Writing through a duplicated descriptor moves the shared offset to the end, so without the
  // rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

void PrintTo(const Ev& ev, std::ostream* os) {
  *os << "{" << ev.source << ", " << ev.function << ", \"" << ev.message << "\"}";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<TraceEvent> read_trace(const std::string& log) {
  static const std::regex kPrefix(
      R"(^\[DBG\]\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\]\[qvnml\](\S+)\((\d+)\)-<([^>]*)>: )");
  std::vector<TraceEvent> events;
  std::istringstream text(read_file(log));
  std::string line;
  while (std::getline(text, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      events.push_back(TraceEvent{m[1], m[2], std::stoi(m[3]), m[4], m.suffix()});
    } else if (!events.empty()) {
      // getline drops line ends, so they go back between lines but not after the last: a logged
      // "A\nB\n" becomes the message "A\nB".
      events.back().message += "\n" + line;
    } else {
      ADD_FAILURE() << "trace log starts with a line that is no event: " << line;
    }
  }
  return events;
}

std::vector<Ev> trace_events() {
  return trace_events_since(0);
}

std::vector<Ev> trace_events_since(size_t from) {
  std::vector<Ev> events;
  std::vector<TraceEvent> all = read_trace();
  for (size_t i = from; i < all.size(); ++i) {
    events.push_back(Ev{all[i].source, all[i].function, all[i].message});
  }
  return events;
}

// `from` counts events of the whole log, not those of the function, because the cut comes before
// the filter.
std::vector<Ev> trace_events_of(const std::string& function, size_t from) {
  std::vector<Ev> own;
  for (Ev& ev : trace_events_since(from)) {
    if (ev.function == function) own.push_back(std::move(ev));
  }
  return own;
}

std::vector<Ev> read_events(const std::string& shown_text, int read_size) {
  return {{kUtils, "read_from_node", "readsize is " + std::to_string(read_size)},
          {kUtils, "read_from_node", shown_text}};
}

std::vector<Ev> write_events(const std::string& path, const std::string& text, int refused) {
  std::vector<Ev> events = {
      {kUtils, "write_to_node",
       "writebuff = " + text + " node path : " + path +
           ", size of writebuff : 8, strlen tmp : " + std::to_string(text.size())}};
  if (refused != 0) {
    events.push_back(
        {kUtils, "write_to_node", "write " + path + " errno = " + std::strerror(refused)});
  }
  return events;
}

std::string capture_stdout(const std::function<void()>& fn) {
  // Text still buffered from before must leave now, or it would land in the capture.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int sink = memfd_create("stdout", MFD_CLOEXEC);
  dup2(sink, STDOUT_FILENO);
  fn();
  // fn's buffered text has to be flushed while descriptor 1 still points at the sink.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text = read_fd(sink);
  close(sink);
  return text;
}

std::string card_path(int card) {
  return "/sys/class/drm/card" + std::to_string(card);
}

std::string hwmon_path(int card) {
  // Clones of card1 keep its hwmon3 directory, so only card 0 differs.
  return card_path(card) + (card == 0 ? "/device/hwmon/hwmon2" : "/device/hwmon/hwmon3");
}

std::string bus_id_of(int card) {
  char text[32];
  // The bus number is hexadecimal: card 1 gives 0000:04:00.0, card 13 gives 0000:10:00.0.
  snprintf(text, sizeof text, "0000:%02x:00.0", 3 + card);
  return text;
}

qvnsim::Scenario machine_with_gpus(int count) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  if (count < 2) scenario.remove(card_path(1));
  // With a count of 3, card2 gets bus 0000:05:00.0, chip id QVN0A17F402 and temperature 52.
  for (int card = 2; card < count; ++card) {
    scenario.clone_gpu(1, card);
    scenario.set(card_path(card) + "/qvn_dbdf", bus_id_of(card));
    char chip[32];
    snprintf(chip, sizeof chip, "QVN0A17F4%02d", card);
    scenario.set(hwmon_path(card) + "/qvn_chip_id", chip);
    scenario.set(hwmon_path(card) + "/temp1_input", std::to_string(50 + card)).drift.reset();
  }
  return scenario;
}

LivingProcess::LivingProcess(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) ADD_FAILURE() << "no pipe";
  pid_ = fork();
  if (pid_ == 0) {
    // Ends the child even when the test process dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name.c_str());
    char named = 1;
    if (write(ready[1], &named, 1) != 1) _exit(1);
    while (true) pause();
  }
  char named = 0;
  // Blocks until the child has taken its name, so a caller never sees the process under its old
  // one.
  if (read(ready[0], &named, 1) != 1) ADD_FAILURE() << "the process did not start";
  close(ready[0]);
  close(ready[1]);
}

LivingProcess::~LivingProcess() {
  kill(pid_, SIGKILL);
  // Reaping keeps a killed child from staying behind as a zombie.
  waitpid(pid_, nullptr, 0);
}

uint32_t exited_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

std::optional<int32_t> within_deadline(const std::function<int32_t()>& fn, int seconds) {
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    int32_t result = fn();
    if (write(result_pipe[1], &result, sizeof result) != sizeof result) _exit(4);
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without answering causes end of file,
  // which wakes poll at once; the short read then yields nullopt.
  close(result_pipe[1]);
  struct pollfd answer = {result_pipe[0], POLLIN, 0};
  int32_t result = 0;
  bool answered = poll(&answer, 1, seconds * 1000) == 1 &&
                  read(result_pipe[0], &result, sizeof result) == sizeof result;
  close(result_pipe[0]);
  // Must come before waitpid, which would otherwise wait for a hung child without limit.
  if (!answered) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return answered ? std::optional<int32_t>(result) : std::nullopt;
}

void GpuTest::boot(const qvnsim::Scenario& scenario) {
  if (sandbox_) {
    EXPECT_EQ(sandbox_->shut_down(), 0) << "the driver model's server did not end cleanly";
  }
  // Destroys the old sandbox before the new one is built; assignment alone would have both exist
  // for a while.
  sandbox_.reset();
  sandbox_ = std::make_unique<qvnsim::Sandbox>(scenario);
}

void GpuTest::TearDown() {
  // Leaves the registry as a fresh library would have it for the next test.
  memset(&globals, 0, sizeof globals);
  if (sandbox_) {
    // A crash, or a memory error that valgrind found, shows in the status.
    EXPECT_EQ(sandbox_->shut_down(), 0) << "the driver model's server did not end cleanly";
    sandbox_.reset();
  }
}

qvnml_device_t* GpuTest::handle(uint32_t index) {
  qvnml_device_t* device = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_index(index, &device), QVNML_SUCCESS);
  return device;
}

ChildOutcome GpuTest::as_unprivileged(const std::function<int32_t()>& fn) {
  ChildOutcome outcome;
  // Records a failure rather than skipping, so tests call SKIP_WITHOUT_SECOND_USER first.
  if (qvnsim::in_user_namespace()) {
    ADD_FAILURE() << "no unprivileged user to switch to: the tests run in a user namespace "
                     "that maps only the caller; run them as root";
    return outcome;
  }
  int out = memfd_create("child-stdout", 0);
  int result_pipe[2];
  if (out < 0 || pipe(result_pipe) != 0) {
    ADD_FAILURE() << "cannot set up the child";
    return outcome;
  }
  // The child inherits unflushed text and would write it into its captured output.
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    // Groups go first and the user last, since giving up root also gives up the right to change
    // groups.
    if (setgroups(0, nullptr) != 0 ||
        setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      _exit(3);
    }
    int32_t result = fn();
    fflush(stdout);
    if (write(result_pipe[1], &result, sizeof result) != sizeof result) _exit(4);
    _exit(0);
  }
  close(result_pipe[1]);
  int status = 0;
  // Waiting before reading cannot deadlock: the four-byte result fits in the pipe and the output
  // goes to a memory file.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (read(result_pipe[0], &outcome.result, sizeof outcome.result) != sizeof outcome.result) {
    ADD_FAILURE() << "the child reported no result";
  }
  close(result_pipe[0]);
  outcome.out = read_fd(out);
  close(out);
  return outcome;
}

}  // namespace qvntest
