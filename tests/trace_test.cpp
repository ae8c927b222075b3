// Trace log: line format, creation, appending, and its safe handling of
// whatever stands at /tmp/smi.log.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "gpu_test.h"

namespace qvntest {
namespace {

const std::string kLog = "/tmp/smi.log";
const std::string kMultiLine = kHwmon0 + "/multi_line";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One event: a rejected bus identifier.
void trace_one_event() {
  uint64_t v;
  parse_dbdf("x", &v, &v, &v, &v);
}

int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(GpuTest, FirstEventCreatesTheLog) {
  boot();
  ASSERT_FALSE(std::filesystem::exists(kLog));
  mode_t old_mask = umask(027);
  trace_one_event();
  umask(old_mask);
  const std::string log = read_file(kLog);
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\[DBG\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\[qvnml\])"
                      R"(src/qvn_smi_utils\.cpp\(\d+\)-<parse_dbdf>: pci_dbdf format wrong\.\n)")))
      << log;
  struct stat st;
  ASSERT_EQ(stat(kLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // read and write for all, narrowed by the mask
}

TEST_F(GpuTest, EventTimeIsTheLocalWallClock) {
  boot();
  time_t before = time(nullptr);
  trace_one_event();
  time_t after = time(nullptr);
  std::vector<TraceEvent> events = read_trace();
  ASSERT_EQ(events.size(), 1u);
  struct tm local = {};
  ASSERT_NE(strptime(events[0].time.c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
  local.tm_isdst = -1;
  time_t when = mktime(&local);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  EXPECT_TRUE(std::regex_match(events[0].time.substr(19), std::regex(R"(\.\d{6})")));
}

TEST_F(GpuTest, ExistingLogIsOnlyAppended) {
  boot();
  const std::string earlier = "line of an earlier run\nno line end at the end";
  write_text(kLog, earlier);
  trace_one_event();
  const std::string log = read_file(kLog);
  ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0);
  EXPECT_NE(log.find("<parse_dbdf>: pci_dbdf format wrong.\n", earlier.size()), std::string::npos);
}

TEST_F(GpuTest, MultiLineMessageEndsWithOneLineEnd) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kMultiLine, "TOTAL 1\nOTHER 2\nLAST 3\n");
  boot(scenario);
  char buf[64];
  ASSERT_EQ(read_from_node(kMultiLine.c_str(), buf, sizeof buf), 0);
  trace_one_event();
  const std::string log = read_file(kLog);
  EXPECT_NE(log.find(">: TOTAL 1\nOTHER 2\nLAST 3\n[DBG]"), std::string::npos) << log;
  std::vector<Ev> events = trace_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, "TOTAL 1\nOTHER 2\nLAST 3");
  EXPECT_EQ(events[2].message, "pci_dbdf format wrong.");
}

TEST_F(GpuTest, SymbolicLinkAtLogPathIsNotFollowed) {
  boot();
  write_text("/tmp/target", "keep");
  ASSERT_EQ(symlink("/tmp/target", kLog.c_str()), 0);
  ASSERT_EQ(symlink("/tmp/not_there", "/tmp/dangling"), 0);
  trace_one_event();
  EXPECT_EQ(read_file("/tmp/target"), "keep");
  ASSERT_EQ(unlink(kLog.c_str()), 0);
  ASSERT_EQ(rename("/tmp/dangling", kLog.c_str()), 0);
  trace_one_event();
  EXPECT_FALSE(std::filesystem::exists("/tmp/not_there"));
}

TEST_F(GpuTest, FifoAtLogPathNeitherBlocksNorReceives) {
  boot();
  ASSERT_EQ(mkfifo(kLog.c_str(), 0666), 0);
  trace_one_event();  // no reader: returns at once
  int reader = open(kLog.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  trace_one_event();  // a reader: still nothing is written into the pipe
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);  // end of file or nothing yet: no byte
  close(reader);
}

// The outcome of a sequence of calls that touch every kind of output.
struct Outcome {
  std::string console;
  qvnml_registry_t registry;
  qvnml_device_t* found = nullptr;
};

Outcome run_calls() {
  Outcome outcome;
  outcome.console = capture_stdout([&] {
    qvnml_init();
    qvnml_device_get_handle_by_pci_bus_id(&outcome.found, "0000:04:00.0");
    qvnml_device_get_handle_by_pci_bus_id(&outcome.found, "0000:09:00.0");
  });
  outcome.registry = globals;
  qvnml_shutdown();
  return outcome;
}

TEST_F(GpuTest, UnwritableLogChangesNoOutcome) {
  boot();
  Outcome with_log = run_calls();
  ASSERT_FALSE(read_file(kLog).empty());
  for (const char* blocker : {"directory", "read_only_file"}) {
    SCOPED_TRACE(blocker);
    boot();
    if (std::string(blocker) == "directory") {
      ASSERT_EQ(mkdir(kLog.c_str(), 0755), 0);
    } else {
      write_text(kLog, "");
      ASSERT_EQ(mount(kLog.c_str(), kLog.c_str(), "none", MS_BIND, nullptr), 0);
      ASSERT_EQ(mount("none", kLog.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0);
    }
    Outcome without_log = run_calls();
    EXPECT_EQ(without_log.console, with_log.console);
    EXPECT_EQ(without_log.found, with_log.found);
    EXPECT_EQ(memcmp(&without_log.registry, &with_log.registry, sizeof with_log.registry), 0);
    if (std::string(blocker) != "directory") {
      EXPECT_EQ(read_file(kLog), "");
      umount(kLog.c_str());
    }
  }
}

TEST_F(GpuTest, UnprivilegedCallerCannotAppendToRootsLog) {
  SKIP_WITHOUT_SECOND_USER();
  boot();
  trace_one_event();  // root creates the log, mode 0644
  const std::string log = read_file(kLog);
  ChildOutcome child = as_unprivileged([] {
    uint64_t v = 7;
    return parse_dbdf("0000:03:00.0", &v, &v, &v, &v);
  });
  EXPECT_EQ(child.result, 0);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(read_file(kLog), log);
}

TEST_F(GpuTest, ConcurrentWritersNeverTear) {
  const std::string long_value(3000, 'v');
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set(kMultiLine, long_value);
  boot(scenario);
  constexpr int kThreads = 8, kReads = 50;
  int before = open_descriptors();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      char buf[4096];
      for (int i = 0; i < kReads; ++i) read_from_node(kMultiLine.c_str(), buf, sizeof buf);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(open_descriptors(), before);  // no descriptor stays open between events
  std::vector<Ev> events = trace_events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kReads * 2));
  for (const Ev& ev : events) {
    ASSERT_TRUE(ev.message == "readsize is 3001" || ev.message == long_value)
        << ev.message.substr(0, 80);
  }
}

}  // namespace
}  // namespace qvntest
