// Trace log: line format, creation, appending, its safe handling of
// whatever stands at the log's path, a full file system, and moving the log.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "gpu_test.h"

namespace qvntest {
namespace {

const std::string kMultiLine = kHwmon0 + "/multi_line";
const std::string kDump = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One event: a rejected bus identifier.
void trace_one_event() {
  uint64_t v = 0;
  parse_dbdf("x", &v, &v, &v, &v);
}

mode_t mode_of(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Tests that move the log put it back for the next test.
class TraceLog : public GpuTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(qvnml_set_trace_log(kTraceLog.c_str()), QVNML_SUCCESS);
    GpuTest::TearDown();
  }
};

TEST_F(GpuTest, FirstEventCreatesTheLogForItsOwnerOnly) {
  for (mode_t mask : {0000, 0027}) {
    SCOPED_TRACE(mask);
    boot();
    ASSERT_FALSE(std::filesystem::exists(kTraceLog));
    mode_t old_mask = umask(mask);
    trace_one_event();
    umask(old_mask);
    const std::string log = read_file(kTraceLog);
    EXPECT_TRUE(std::regex_match(
        log,
        std::regex(R"(\[DBG\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\[qvnml\])"
                   R"(src/qvn_smi_utils\.cpp\(\d+\)-<parse_dbdf>: pci_dbdf format wrong\.\n)")))
        << log;
    EXPECT_EQ(mode_of(kTraceLog), 0600u);  // read and write for its owner, whatever the mask
  }
}

// The wall clock's seconds as the trace log reads them: time() may lag a
// clock tick behind, and so a second behind at the turn of a second.
time_t wall_clock_seconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST_F(GpuTest, EventTimeIsTheLocalWallClock) {
  boot();
  time_t before = wall_clock_seconds();
  trace_one_event();
  time_t after = wall_clock_seconds();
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
  write_text(kTraceLog, earlier);
  trace_one_event();
  const std::string log = read_file(kTraceLog);
  ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0);
  EXPECT_NE(log.find("<parse_dbdf>: pci_dbdf format wrong.\n", earlier.size()), std::string::npos);
}

const std::string kTraceUnit = "src/trace.cpp";

// A log of the caller's that earlier releases left open to other users is
// narrowed to 0600 before root's events reach it, and says so first; a tool
// learns the mode it had, once.
TEST_F(GpuTest, LogOpenToOthersIsNarrowedBeforeAnEvent) {
  for (mode_t mode : {0644, 0640, 0602}) {
    SCOPED_TRACE(mode);
    boot();
    const std::string earlier = "[DBG][2020-01-01 00:00:00.000000][qvnml]src/x.cpp(1)-<x>: old\n";
    write_text(kTraceLog, earlier);
    ASSERT_EQ(chmod(kTraceLog.c_str(), mode), 0);
    trace_one_event();
    EXPECT_EQ(mode_of(kTraceLog), 0600u);
    char text[64];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(trace_events(),
              (std::vector<Ev>{{"src/x.cpp", "x", "old"},
                               {kTraceUnit, "note_narrowed",
                                "trace log /tmp/smi.log had mode " + std::string(text) +
                                    ", open to other users: now 0600"},
                               {kUtils, "parse_dbdf", "pci_dbdf format wrong."}}));
    uint32_t told = 0;
    EXPECT_EQ(qvnml_get_trace_log_narrowed(&told), QVNML_SUCCESS);
    EXPECT_EQ(told, static_cast<uint32_t>(mode));
    EXPECT_EQ(qvnml_get_trace_log_narrowed(&told), QVNML_SUCCESS);
    EXPECT_EQ(told, 0u);  // told once
    trace_one_event();
    EXPECT_EQ(trace_events().size(), 4u);  // no second notice
  }
  EXPECT_EQ(qvnml_get_trace_log_narrowed(nullptr), QVNML_ERROR_INVALID_ARGUMENT);
}

// Moving the log to a path where such a log stands narrows it at once, so a
// tool can say so before its first event; a missing log is not created then.
TEST_F(TraceLog, MovingToALogOpenToOthersNarrowsItAtOnce) {
  boot();
  const std::string moved = "/tmp/moved.log";
  ASSERT_EQ(qvnml_set_trace_log("/tmp/absent.log"), QVNML_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists("/tmp/absent.log"));
  write_text(moved, "");
  ASSERT_EQ(chmod(moved.c_str(), 0664), 0);
  ASSERT_EQ(qvnml_set_trace_log(moved.c_str()), QVNML_SUCCESS);
  EXPECT_EQ(mode_of(moved), 0600u);
  uint32_t told = 0;
  EXPECT_EQ(qvnml_get_trace_log_narrowed(&told), QVNML_SUCCESS);
  EXPECT_EQ(told, 0664u);
  EXPECT_EQ(trace_events_of("note_narrowed", 0, moved),
            (std::vector<Ev>{{kTraceUnit, "note_narrowed",
                              "trace log /tmp/moved.log had mode 0664, open to other users: "
                              "now 0600"}}));
}

TEST_F(GpuTest, MultiLineMessageEndsWithOneLineEnd) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kMultiLine, "TOTAL 1\nOTHER 2\nLAST 3\n");
  boot(scenario);
  char buf[64];
  ASSERT_EQ(read_from_node(kMultiLine.c_str(), buf, sizeof buf), 0);
  trace_one_event();
  const std::string log = read_file(kTraceLog);
  EXPECT_NE(log.find(">: TOTAL 1\nOTHER 2\nLAST 3\n[DBG]"), std::string::npos) << log;
  std::vector<Ev> events = trace_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, "TOTAL 1\nOTHER 2\nLAST 3");
  EXPECT_EQ(events[2].message, "pci_dbdf format wrong.");
}

TEST_F(GpuTest, SymbolicLinkAtLogPathIsNotFollowed) {
  boot();
  write_text("/tmp/target", "keep");
  ASSERT_EQ(symlink("/tmp/target", kTraceLog.c_str()), 0);
  ASSERT_EQ(symlink("/tmp/not_there", "/tmp/dangling"), 0);
  trace_one_event();
  EXPECT_EQ(read_file("/tmp/target"), "keep");
  ASSERT_EQ(unlink(kTraceLog.c_str()), 0);
  ASSERT_EQ(rename("/tmp/dangling", kTraceLog.c_str()), 0);
  trace_one_event();
  EXPECT_FALSE(std::filesystem::exists("/tmp/not_there"));
}

TEST_F(GpuTest, FifoAtLogPathNeitherBlocksNorReceives) {
  boot();
  ASSERT_EQ(mkfifo(kTraceLog.c_str(), 0666), 0);
  trace_one_event();  // no reader: returns at once
  int reader = open(kTraceLog.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  trace_one_event();  // a reader: still nothing is written into the pipe
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0);  // end of file or nothing yet: no byte
  close(reader);
}

// The outcome of a sequence of calls that touch every kind of output.
struct Outcome {
  std::string console;
  qvnml_registry_t registry{};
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

TEST_F(TraceLog, UnwritableOrNoLogChangesNoOutcome) {
  boot();
  Outcome with_log = run_calls();
  ASSERT_FALSE(read_file(kTraceLog).empty());
  for (const std::string blocker : {"directory", "read_only_file", "events_off"}) {
    SCOPED_TRACE(blocker);
    boot();
    if (blocker == "directory") {
      ASSERT_EQ(mkdir(kTraceLog.c_str(), 0755), 0);
    } else if (blocker == "read_only_file") {
      write_text(kTraceLog, "");
      ASSERT_EQ(mount(kTraceLog.c_str(), kTraceLog.c_str(), "none", MS_BIND, nullptr), 0);
      ASSERT_EQ(mount("none", kTraceLog.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0);
    } else {
      ASSERT_EQ(qvnml_set_trace_log(nullptr), QVNML_SUCCESS);
    }
    Outcome without_log = run_calls();
    EXPECT_EQ(without_log.console, with_log.console);
    EXPECT_EQ(without_log.found, with_log.found);
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
    EXPECT_EQ(memcmp(&without_log.registry, &with_log.registry, sizeof with_log.registry), 0);
    if (blocker == "read_only_file") {
      EXPECT_EQ(read_file(kTraceLog), "");
      umount(kTraceLog.c_str());
    } else if (blocker == "events_off") {
      EXPECT_FALSE(std::filesystem::exists(kTraceLog));
      ASSERT_EQ(qvnml_set_trace_log(kTraceLog.c_str()), QVNML_SUCCESS);
    }
  }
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

// ---- what stands at the log's path ----

const std::string kMovedLog = "/tmp/moved/smi.log";
const std::string kPlanted = "/tmp/planted";

// Something planted at the log's path before the caller's first event.
struct PlantedLog {
  const char* name;
  QVN_ROW_NAMED(PlantedLog)
  bool needs_second_user;
  std::function<void(const std::string& log)> plant;  // kPlanted holds "keep"
};

class PlantedLogs : public TraceLog, public ::testing::WithParamInterface<PlantedLog> {};

// Root's events, the debug dump among them, must not reach a file that
// another user can read: the same rules hold at the default path and at a
// path the caller chose.
TEST_P(PlantedLogs, ReceiveNoEvent) {
  if (GetParam().needs_second_user) SKIP_WITHOUT_SECOND_USER();
  for (const std::string& log : {kTraceLog, kMovedLog}) {
    SCOPED_TRACE(log);
    boot();
    ASSERT_EQ(mkdir("/tmp/moved", 0755), 0);
    ASSERT_EQ(qvnml_set_trace_log(log.c_str()), QVNML_SUCCESS);
    write_text(kPlanted, "keep");
    GetParam().plant(log);
    trace_one_event();
    EXPECT_EQ(read_file(kPlanted), "keep");
    EXPECT_EQ(read_file(log), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLogs,
    ::testing::Values(PlantedLog{"hard_link", false,
                                 [](const std::string& log) {
                                   ASSERT_EQ(link(kPlanted.c_str(), log.c_str()), 0);
                                 }},
                      PlantedLog{"symbolic_link", false,
                                 [](const std::string& log) {
                                   ASSERT_EQ(symlink(kPlanted.c_str(), log.c_str()), 0);
                                 }},
                      PlantedLog{"file_of_another_user", true,
                                 [](const std::string& log) {
                                   write_text(log, "keep");
                                   ASSERT_EQ(chown(log.c_str(), kUnprivilegedUid, kUnprivilegedUid),
                                             0);
                                   ASSERT_EQ(chmod(log.c_str(), 0666), 0);
                                 }}),
    [](const ::testing::TestParamInfo<PlantedLog>& info) { return std::string(info.param.name); });

// ---- a full file system ----

// A small tmpfs for the log, which a test fills up.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& size) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    mounted_ = mount("qvntest", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  size_t free_bytes() const {
    struct statvfs fs = {};
    return statvfs(dir_.c_str(), &fs) == 0 ? fs.f_bavail * fs.f_frsize : 0;
  }

  // Takes every free byte with a file of its own.
  void fill(const std::string& name) {
    int fd = open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Every event of the log starts a line of its own and ends with a line end.
void expect_no_torn_line(const std::string& log) {
  const std::string text = read_file(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const TraceEvent& ev : read_trace(log)) {
    EXPECT_EQ(ev.message.find("[DBG]"), std::string::npos) << ev.message.substr(0, 200);
  }
}

// The file system runs out of space in the middle of the debug dump's event:
// the event is taken back whole, and the short events after it, which still
// fit, stand on lines of their own. With space again, the next reading's
// events are all there.
TEST_F(TraceLog, EventCutShortByAFullFileSystemIsTakenBack) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Longer than what is left of the log's page, so its write comes out short.
  const std::string dump = scenario.at(kDump).content + std::string(20000, '.') + "\n";
  scenario.set_raw(kDump, dump);
  boot(scenario);
  qvnml_init();
  SmallFileSystem small("/tmp/full", "64k");
  ASSERT_TRUE(small.mounted());
  const std::string log = "/tmp/full/smi.log";
  ASSERT_EQ(qvnml_set_trace_log(log.c_str()), QVNML_SUCCESS);
  trace_one_event();
  small.fill("filler");

  qvnml_mem_info_t mem = {};
  ASSERT_EQ(qvnml_device_get_mem_info(handle(0), &mem), QVNML_SUCCESS);
  EXPECT_EQ(mem.fb_used, 2147483648);
  expect_no_torn_line(log);
  std::vector<Ev> expected = memory_reading_events(&mem, std::nullopt);
  EXPECT_EQ(trace_events_of("qvnml_device_get_mem_info", 0, log), expected);
  EXPECT_EQ(read_trace(log).front().message, "pci_dbdf format wrong.");

  ASSERT_EQ(unlink("/tmp/full/filler"), 0);
  ASSERT_EQ(qvnml_device_get_mem_info(handle(0), &mem), QVNML_SUCCESS);
  expect_no_torn_line(log);
  std::vector<Ev> second = memory_reading_events(&mem, "Buffer size:32768\n\n" + dump);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(trace_events_of("qvnml_device_get_mem_info", 0, log), expected);
}

// Sixteen processes append events of 3 kB to a log that keeps running out
// of space: another process gives the file system back 8 kB at a time, for
// which the writers race, so events come out short again and again, and
// their writers take them back while the others go on appending. Every line
// of the log is still one whole event.
TEST_F(TraceLog, SixteenWritersOnAFullFileSystemNeverTear) {
  boot();
  SmallFileSystem small("/tmp/full", "512k");
  ASSERT_TRUE(small.mounted());
  const std::string log = "/tmp/full/smi.log";
  ASSERT_EQ(qvnml_set_trace_log(log.c_str()), QVNML_SUCCESS);
  small.fill("balloon");
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);

  // The writers go on until the balloon is gone (at most kMostRounds rounds).
  constexpr int kWriters = 16, kMostRounds = 200000;
  const std::string value(3000, 'v');
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      close(stop[1]);
      struct pollfd done = {stop[0], POLLIN, 0};
      for (int i = 0; i < kMostRounds && poll(&done, 1, 0) == 0; ++i) {
        char* out[1];
        if (pick_regex(value.c_str(), "v+", 0, out) == 0) free(out[0]);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  close(stop[0]);
  // Gives back the balloon's space 8 kB at a time, each time once the
  // writers have taken what was given before: they take it within
  // milliseconds, but sixteen of them under valgrind on a busy machine may
  // need seconds, so the wait for each step is long and ends at once.
  struct stat st = {};
  ASSERT_EQ(stat("/tmp/full/balloon", &st), 0);
  for (off_t size = st.st_size; size > 0; size -= 8192) {
    ASSERT_EQ(truncate("/tmp/full/balloon", std::max<off_t>(size - 8192, 0)), 0);
    for (int wait = 0; wait < 50000 && small.free_bytes() > 0; ++wait) usleep(100);
  }
  EXPECT_EQ(small.free_bytes(), 0u);  // the log has taken the balloon's space
  close(stop[1]);
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string text = read_file(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  static const std::regex kWhole(
      R"(\[DBG\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\[qvnml\]src/qvn_smi_utils\.cpp\(\d+\))"
      R"(-<pick_regex>: (sub_reg_num is 0|len is: 3000, i = 0|value0提取的值为：v{3000}, )"
      R"(str长度为3000, 地址为0x[0-9a-f]+))");
  std::istringstream lines(text);
  std::string line;
  int torn = 0;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, kWhole) && ++torn <= 3) ADD_FAILURE() << line.substr(0, 200);
  }
  EXPECT_EQ(torn, 0);
}

// ---- moving the log ----

TEST_F(TraceLog, EventsGoWhereTheSettingSaysOrNowhere) {
  boot();
  const std::string moved = "/tmp/moved.log";
  ASSERT_EQ(qvnml_set_trace_log(moved.c_str()), QVNML_SUCCESS);
  trace_one_event();
  EXPECT_FALSE(std::filesystem::exists(kTraceLog));
  EXPECT_EQ(read_trace(moved).size(), 1u);
  EXPECT_EQ(mode_of(moved), 0600u);

  ASSERT_EQ(qvnml_set_trace_log(nullptr), QVNML_SUCCESS);
  const std::string before = read_file(moved);
  trace_one_event();
  qvnml_init();
  qvnml_shutdown();
  EXPECT_EQ(read_file(moved), before);
  EXPECT_FALSE(std::filesystem::exists(kTraceLog));

  ASSERT_EQ(qvnml_set_trace_log(kTraceLog.c_str()), QVNML_SUCCESS);
  trace_one_event();
  EXPECT_EQ(trace_events(), (std::vector<Ev>{{kUtils, "parse_dbdf", "pci_dbdf format wrong."}}));
}

struct RefusedPath {
  const char* name;
  QVN_ROW_NAMED(RefusedPath)
  std::string path;
};

class RefusedPaths : public TraceLog, public ::testing::WithParamInterface<RefusedPath> {};

TEST_P(RefusedPaths, KeepTheEarlierSetting) {
  boot();
  const std::string earlier = "/tmp/earlier.log";
  ASSERT_EQ(qvnml_set_trace_log(earlier.c_str()), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_set_trace_log(GetParam().path.c_str()), QVNML_ERROR_INVALID_ARGUMENT);
  trace_one_event();
  EXPECT_EQ(read_trace(earlier).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(kTraceLog));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPaths,
    ::testing::Values(RefusedPath{"relative", "smi.log"}, RefusedPath{"dot_relative", "./smi.log"},
                      RefusedPath{"empty", ""},
                      RefusedPath{"past_the_path_limit", "/" + std::string(PATH_MAX, 'a')}),
    [](const ::testing::TestParamInfo<RefusedPath>& info) { return std::string(info.param.name); });

// One thread moves the log back and forth while others trace: each event is
// whole in one of the two logs, and none is lost.
TEST_F(TraceLog, MovingWhileOthersTraceLosesNoEvent) {
  boot();
  const std::string logs[2] = {"/tmp/one.log", "/tmp/two.log"};
  constexpr int kTracers = 4, kEvents = 200;
  ASSERT_EQ(qvnml_set_trace_log(logs[0].c_str()), QVNML_SUCCESS);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    for (int i = 0; !done.load(); ++i) {
      qvnml_set_trace_log(logs[i % 2].c_str());
      usleep(20);  // leaves the tracers room where threads take turns (valgrind)
    }
  });
  std::vector<std::thread> tracers;
  for (int t = 0; t < kTracers; ++t) {
    tracers.emplace_back([] {
      for (int i = 0; i < kEvents; ++i) trace_one_event();
    });
  }
  for (std::thread& tracer : tracers) tracer.join();
  done = true;
  mover.join();
  size_t total = 0;
  for (const std::string& log : logs) {
    for (const TraceEvent& ev : read_trace(log)) {
      EXPECT_EQ(ev.message, "pci_dbdf format wrong.");
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kTracers * kEvents));
  EXPECT_FALSE(std::filesystem::exists(kTraceLog));
}

}  // namespace
}  // namespace qvntest
