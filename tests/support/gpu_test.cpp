/*
 * Parses the library's trace log, builds the events that a call should leave, describes machines
 * and runs code in child processes. A test boots a machine through the fixture, calls the library,
 * and compares the parsed events with expected ones built here. The registry, globals, outlives a
 * machine: boot leaves it as it is and TearDown clears it. Helpers that wait for a child's message
 * do so over a pipe and close their own write end after the fork, so that a child that dies early
 * reads as end of file and not as an endless wait.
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
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "unique_fd.h"

namespace qvntest {
namespace {

using qvnsim::UniqueFd;

// Both ends of a pipe, each with its owner.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

bool open_pipe(Pipe* out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  out->read_end.reset(ends[0]);
  out->write_end.reset(ends[1]);
  return true;
}

// Reads everything from a descriptor from its start.
std::string read_fd(int fd) {
  std::string text;
  char buf[4096];
  // Writers that share this descriptor's offset leave it at the end of their output; without the
  // rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

void PrintTo(const Ev& ev, std::ostream* os) {
  *os << "{" << ev.source << ", " << ev.function << ", \"" << ev.message << "\"}";
}

// A file that cannot be opened reads as empty text, so a missing log means no events.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<TraceEvent> read_trace(const std::string& log) {
  // Matches a line such as "[DBG][2026-12-22
  // 15:51:46.784673][qvnml]src/qvn_smi.cpp(42)-<get_link_info>: text"; the groups are time,
  // source, line and function, and what follows the match is the message.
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
      // getline removed the line break, so it is put back into the message.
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

// The index counts the events of all functions, not just those of the given one, so a size taken
// from trace_events fits.
std::vector<Ev> trace_events_of(const std::string& function, size_t from, const std::string& log) {
  std::vector<TraceEvent> all = read_trace(log);
  std::vector<Ev> own;
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].function == function) {
      own.push_back(Ev{all[i].source, all[i].function, all[i].message});
    }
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
  // A refused write adds a second event after the attempt, with the text of the errno.
  if (refused != 0) {
    events.push_back(
        {kUtils, "write_to_node", "write " + path + " errno = " + std::strerror(refused)});
  }
  return events;
}

// The record must be the pointer given to the library, since its address is part of two events.
// Used memory is total minus free: 17179869184 - 15032385536 = 2147483648.
std::vector<Ev> memory_reading_events(const void* record,
                                      const std::optional<std::string>& dump_event) {
  const std::string fn = "qvnml_device_get_mem_info";
  char address[64];
  snprintf(address, sizeof address, "memory address is %p", record);
  std::vector<Ev> events = {{kCommon, fn, "enter qvnml_device_get_mem_info"}};
  if (dump_event) events.push_back({kCommon, fn, *dump_event});
  const std::vector<Ev> rest = {
      {kCommon, fn, address},
      {kCommon, fn,
       "value1:15032385536, value2:17179869184, value3:30064771072, value4:34359738368"},
      {kCommon, fn, address},
      {kCommon, fn,
       "fb_free:15032385536 byte, fb_total:17179869184 byte, fb_used:2147483648 byte; "
       "sys_free:30064771072 byte, sys_total:34359738368 byte, sys_used:4294967296 byte"},
      {kCommon, fn, "exit qvnml_device_get_mem_info"}};
  events.insert(events.end(), rest.begin(), rest.end());
  return events;
}

// The iteration holds a descriptor of its own that is counted too, so compare two results instead
// of reading one as exact.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::string capture_stdout(const std::function<void()>& fn) {
  // Text buffered earlier must reach the real output first; the second flush moves what fn printed
  // into the sink before the output is switched back.
  fflush(stdout);
  UniqueFd saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  UniqueFd sink(memfd_create("stdout", MFD_CLOEXEC));
  dup2(sink.get(), STDOUT_FILENO);
  fn();
  fflush(stdout);
  dup2(saved.get(), STDOUT_FILENO);
  return read_fd(sink.get());
}

std::string card_path(int card) {
  return "/sys/class/drm/card" + std::to_string(card);
}

std::string hwmon_path(int card) {
  return card_path(card) + (card == 0 ? "/device/hwmon/hwmon2" : "/device/hwmon/hwmon3");
}

// The bus is printed in hexadecimal: card 7 gives 0000:0a:00.0.
std::string bus_id_of(int card) {
  char text[32];
  snprintf(text, sizeof text, "0000:%02x:00.0", 3 + card);
  return text;
}

qvnsim::Scenario machine_with_gpus(int count) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Only card1 is ever removed, so a count of 0 still leaves card0.
  if (count < 2) scenario.remove(card_path(1));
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

// Both amounts have the same type, so swapped arguments would compile unnoticed; the total comes
// first.
qvnsim::ProcessRecord process_record(uint32_t pid, int64_t total, int64_t gpu_memory) {
  constexpr size_t kAllocGpuMemLma = 12;  // positions in the driver's record
  constexpr size_t kMemoryTotal = 20;
  qvnsim::ProcessRecord record;
  record.pid = pid;
  record.counters[kAllocGpuMemLma] = gpu_memory;
  record.counters[kMemoryTotal] = total;
  return record;
}

LivingProcess::LivingProcess(const std::string& name) {
  Pipe ready;
  if (!open_pipe(&ready)) ADD_FAILURE() << "no pipe";
  pid_ = fork();
  if (pid_ == 0) {
    // The child dies with its parent even if the destructor never runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name.c_str());
    char named = 1;
    if (write(ready.write_end.get(), &named, 1) != 1) _exit(1);
    while (true) pause();
  }
  // With this copy open, the read below would never end if the child died before writing.
  ready.write_end.reset();
  char named = 0;
  if (read(ready.read_end.get(), &named, 1) != 1) ADD_FAILURE() << "the process did not start";
}

LivingProcess::~LivingProcess() {
  kill(pid_, SIGKILL);
  // Reaps the child, so that no zombie keeps the pid in use.
  waitpid(pid_, nullptr, 0);
}

uint32_t exited_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// fn runs on a copy of the process's memory, so its changes to variables are lost to the caller. A
// failed pipe or a child that ends without an answer also gives nullopt, the latter without
// waiting out the deadline.
std::optional<int32_t> within_deadline(const std::function<int32_t()>& fn, int seconds) {
  Pipe result_pipe;
  if (!open_pipe(&result_pipe)) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    int32_t result = fn();
    if (write(result_pipe.write_end.get(), &result, sizeof result) != sizeof result) _exit(4);
    _exit(0);
  }
  result_pipe.write_end.reset();
  struct pollfd answer = {result_pipe.read_end.get(), POLLIN, 0};
  int32_t result = 0;
  bool answered = poll(&answer, 1, seconds * 1000) == 1 &&
                  read(result_pipe.read_end.get(), &result, sizeof result) == sizeof result;
  if (!answered) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return answered ? std::optional<int32_t>(result) : std::nullopt;
}

void GpuTest::boot(const qvnsim::Scenario& scenario) {
  if (sandbox_) {
    EXPECT_EQ(sandbox_->shut_down(), 0) << "the driver model's server did not end cleanly";
  }
  // Destroys the old machine before the new one is built; the assignment alone would construct the
  // new one first, with both alive at once.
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

// A failed lookup is recorded but does not end the test, and the result is then null.
qvnml_device_t* GpuTest::handle(uint32_t index) {
  qvnml_device_t* device = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_index(index, &device), QVNML_SUCCESS);
  return device;
}

// In a user namespace this records a failure and returns a default outcome, so tests call
// SKIP_WITHOUT_SECOND_USER beforehand.
ChildOutcome GpuTest::as_unprivileged(const std::function<int32_t()>& fn) {
  ChildOutcome outcome;
  if (qvnsim::in_user_namespace()) {
    ADD_FAILURE() << "no unprivileged user to switch to: the tests run in a user namespace "
                     "that maps only the caller; run them as root";
    return outcome;
  }
  UniqueFd out(memfd_create("child-stdout", MFD_CLOEXEC));
  Pipe result_pipe;
  if (!out.valid() || !open_pipe(&result_pipe)) {
    ADD_FAILURE() << "cannot set up the child";
    return outcome;
  }
  // Otherwise the child would inherit buffered text and flush it into its own captured output.
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    dup2(out.get(), STDOUT_FILENO);
    // Groups go first and the user id last, because giving up root also gives up the right to
    // change groups.
    if (setgroups(0, nullptr) != 0 ||
        setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      _exit(3);
    }
    int32_t result = fn();
    fflush(stdout);
    if (write(result_pipe.write_end.get(), &result, sizeof result) != sizeof result) _exit(4);
    _exit(0);
  }
  result_pipe.write_end.reset();
  int status = 0;
  // Waiting before reading cannot block the child: the result fits into the pipe's buffer and the
  // output goes to a memory file.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (read(result_pipe.read_end.get(), &outcome.result, sizeof outcome.result) !=
      sizeof outcome.result) {
    ADD_FAILURE() << "the child reported no result";
  }
  outcome.out = read_fd(out.get());
  return outcome;
}

}  // namespace qvntest
