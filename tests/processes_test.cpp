// Processes: every living process of a GPU's own per-process statistics,
// named whole, ordered by total, through the capacity protocol.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "gpu_test.h"

namespace qvntest {
namespace {

const std::string kProcess = "src/qvn_smi_process_api.cpp";
struct Listed {
  uint32_t pid;
  std::string name;
  int64_t gpu_memory;
  int64_t total_memory;
  bool operator==(const Listed& other) const {
    return pid == other.pid && name == other.name && gpu_memory == other.gpu_memory &&
           total_memory == other.total_memory;
  }
};

void PrintTo(const Listed& l, std::ostream* os) {
  *os << "{" << l.pid << ", \"" << l.name << "\", " << l.gpu_memory << ", " << l.total_memory
      << "}";
}

// Reads count entries, so count must not exceed the records really filled: after a too-small
// answer the capacity is passed, not the returned number.
std::vector<Listed> listed(const qvnml_process_info_t* infos, uint32_t count) {
  std::vector<Listed> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back({infos[i].pid, infos[i].name, infos[i].gpu_memory, infos[i].total_memory});
  }
  return out;
}

// A child that has exited but that nobody has reaped yet.
class Zombie {
 public:
  Zombie() {
    pid_ = fork();
    if (pid_ == 0) _exit(0);
    for (int i = 0; i < 1000 && state() != 'Z'; ++i) usleep(1000);
  }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  ~Zombie() { waitpid(pid_, nullptr, 0); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  char state() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // After the six characters of the label comes a tab at position 6, so the state letter
      // stands at 7; a shorter line gives '?'.
      if (line.rfind("State:", 0) == 0) return line.size() > 7 ? line[7] : '?';
    }
    return '?';
  }
  pid_t pid_;
};

class Processes : public GpuTest {
 protected:
  // 35 living processes, some of equal totals, among an exited one and a
  // zombie, listed on card0's node.
  void SetUp() override {
    qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
    scenario.statistics.processes.clear();
    exited_ = exited_pid();
    scenario.statistics.processes.push_back(process_record(exited_, 999999, 1));
    scenario.statistics.processes.push_back(process_record(zombie_.pid(), 999998, 1));
    for (int i = 0; i < 35; ++i) {
      // Names of up to 15 characters, blanks kept.
      std::string name = "gpu job " + std::to_string(i);
      living_.push_back(std::make_unique<LivingProcess>(name));
      int64_t total = 1000 * (i % 10);  // ties among every tenth
      scenario.statistics.processes.push_back(process_record(living_.back()->pid(), total, i));
      want_.push_back({living_.back()->pid(), name, i, total});
    }
    std::sort(want_.begin(), want_.end(), [](const Listed& a, const Listed& b) {
      return a.total_memory != b.total_memory ? a.total_memory > b.total_memory : a.pid < b.pid;
    });
    boot(scenario);
    qvnml_init();
  }

  // Built with the fixture, before SetUp runs, so its pid is ready when the records are written.
  Zombie zombie_;
  uint32_t exited_ = 0;
  std::vector<std::unique_ptr<LivingProcess>> living_;
  std::vector<Listed> want_;
};

TEST_F(Processes, EveryLivingOneLargestTotalFirst) {
  std::vector<qvnml_process_info_t> infos(40);
  uint32_t count = 40;
  size_t from = trace_events().size();
  std::string out = capture_stdout([&] {
    EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, infos.data()), QVNML_SUCCESS);
  });
  ASSERT_EQ(count, 35u);
  EXPECT_EQ(listed(infos.data(), count), want_);
  EXPECT_EQ(out, "");
  EXPECT_EQ(trace_events_since(from), std::vector<Ev>{});
}

TEST_F(Processes, CapacityProtocol) {
  // A capacity of 0 asks for the number.
  uint32_t count = 0;
  EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, nullptr), QVNML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(count, 35u);
  // Too small: the first ones, the number needed, the rest untouched.
  qvnml_process_info_t infos[12];
  memset(infos, 0x5a, sizeof infos);
  count = 10;
  EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, infos), QVNML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(count, 35u);
  // With 9000, 8000 and 7000 held by three processes each, the tenth entry is the first of those
  // at 6000, so the cut falls inside a tie and the pid order decides it.
  EXPECT_EQ(listed(infos, 10), std::vector<Listed>(want_.begin(), want_.begin() + 10));
  EXPECT_EQ(infos[10].pid, 0x5a5a5a5au);
  // Exactly enough.
  std::vector<qvnml_process_info_t> all(36);
  all[35].pid = 77;
  count = 35;
  EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, all.data()), QVNML_SUCCESS);
  EXPECT_EQ(count, 35u);
  EXPECT_EQ(all[35].pid, 77u);
  // Arguments: nothing is asked of the driver.
  size_t requests = driver().statistics_requests().size();
  count = 1;
  EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(qvnml_device_get_processes(handle(0), nullptr, infos), QVNML_ERROR_INVALID_ARGUMENT);
  // A copy has the same contents at another address, so its refusal shows that a handle is known
  // by where it lies.
  qvnml_device_t stranger = globals.devices[0];
  EXPECT_EQ(qvnml_device_get_processes(&stranger, &count, infos), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qvnml_device_get_processes(nullptr, &count, infos), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(driver().statistics_requests().size(), requests);
}

TEST_F(GpuTest, ProcessesComeFromTheGpusOwnNode) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  LivingProcess first("on card0"), second("on card1");
  scenario.statistics.processes = {process_record(first.pid(), 10, 1)};
  scenario.card_statistics["/dev/dri/card1"].processes = {process_record(second.pid(), 20, 2)};
  boot(scenario);
  qvnml_init();
  qvnml_process_info_t info = {};
  uint32_t count = 1;
  ASSERT_EQ(qvnml_device_get_processes(handle(1), &count, &info), QVNML_SUCCESS);
  EXPECT_EQ(listed(&info, count), (std::vector<Listed>{{second.pid(), "on card1", 2, 20}}));
  count = 1;
  ASSERT_EQ(qvnml_device_get_processes(handle(0), &count, &info), QVNML_SUCCESS);
  EXPECT_EQ(listed(&info, count), (std::vector<Listed>{{first.pid(), "on card0", 1, 10}}));
  std::vector<qvnsim::StatisticsRequest> requests = driver().statistics_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].node, "/dev/dri/card1");
  EXPECT_EQ(requests[0].kind, qvnsim::kKindProcessMemory);
  EXPECT_EQ(requests[0].size, 1000000u);
  EXPECT_EQ(requests[1].node, "/dev/dri/card0");
}

TEST_F(GpuTest, NoProcessesIsSuccessAndZero) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes = {process_record(exited_pid(), 5, 5)};
  boot(scenario);
  qvnml_init();
  uint32_t count = 0;
  EXPECT_EQ(qvnml_device_get_processes(handle(0), &count, nullptr), QVNML_SUCCESS);
  EXPECT_EQ(count, 0u);
}

struct NameCase {
  const char* name;
  QVN_ROW_NAMED(NameCase)
  std::string process_name;  // as the process sets it; the listing gives it back so
};

class ProcessNames : public GpuTest, public ::testing::WithParamInterface<NameCase> {};

// The kernel escapes a backslash and a line end in the status file's Name
// line; the listing undoes it, and leaves every other byte as it is, blanks
// too. A long name is cut to the field; the kernel keeps at most 15
// characters of a name set by the process itself, so the field has room to
// spare.
TEST_P(ProcessNames, AreTheProcesssOwn) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  LivingProcess named(GetParam().process_name);
  scenario.statistics.processes = {process_record(named.pid(), 5, 5)};
  boot(scenario);
  qvnml_init();
  qvnml_process_info_t info;
  memset(&info, 'x', sizeof info);
  uint32_t count = 1;
  ASSERT_EQ(qvnml_device_get_processes(handle(0), &count, &info), QVNML_SUCCESS);
  EXPECT_EQ(std::string(info.name), GetParam().process_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessNames,
    ::testing::Values(NameCase{"blanks_kept", " two  blanks "}, NameCase{"backslash", "job\\1"},
                      NameCase{"line_end", "two\nlines"}, NameCase{"backslash_then_n", "not\\n"},
                      NameCase{"two_backslashes_ending", "end\\\\"},
                      NameCase{"other_controls", "t\tab\x1b[m\r"},
                      NameCase{"looks_escaped_octal", "x\\012y"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

struct ProcessFailure {
  const char* name;
  QVN_ROW_NAMED(ProcessFailure)
  std::function<void(qvnsim::Scenario&)> change;
  qvnml_return_t status;
  std::string event;  // the one trace event, if any
  // The call then goes through as_unprivileged, since a node mode of 0600 would not stop root from
  // opening it.
  bool unprivileged;
};

class ProcessFailures : public GpuTest, public ::testing::WithParamInterface<ProcessFailure> {};

TEST_P(ProcessFailures, LeaveTheCallersCountAndRecords) {
  const ProcessFailure& c = GetParam();
  if (c.unprivileged) SKIP_WITHOUT_SECOND_USER();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  c.change(scenario);
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  qvnml_device_t* gpu = handle(0);
  // Folds the checks into one number, since as_unprivileged hands back a single result: the status
  // if the count is still 1 and the pid still 77, otherwise -100.
  auto call = [gpu] {
    qvnml_process_info_t info = {};
    info.pid = 77;
    uint32_t count = 1;
    qvnml_return_t rc = qvnml_device_get_processes(gpu, &count, &info);
    return count == 1 && info.pid == 77 ? rc : -100;
  };
  ChildOutcome outcome;
  if (c.unprivileged) {
    outcome = as_unprivileged(call);
  } else {
    outcome.out = capture_stdout([&] { outcome.result = call(); });
  }
  EXPECT_EQ(outcome.result, c.status);
  EXPECT_EQ(outcome.out, "");
  std::vector<Ev> want;
  // With an empty event the wanted list stays empty, so the call may not trace anything.
  if (!c.event.empty()) want.push_back({kProcess, "qvnml_device_get_processes", c.event});
  EXPECT_EQ(trace_events_since(from), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessFailures,
    ::testing::Values(
        ProcessFailure{"no_drm_node", [](qvnsim::Scenario& s) { s.remove("/dev/dri/card0"); },
                       QVNML_ERROR_NOT_SUPPORTED, "", false},
        ProcessFailure{"node_does_not_open",
                       [](qvnsim::Scenario& s) { s.at("/dev/dri/card0").open_errno = ENXIO; },
                       QVNML_ERROR_FAILED, "cannot open /dev/dri/card0: No such device or address",
                       false},
        ProcessFailure{
            "request_fails", [](qvnsim::Scenario& s) { s.statistics.process_result = -EIO; },
            QVNML_ERROR_FAILED,
            "per-process statistics of /dev/dri/card0 failed: -1, Input/output error", false},
        ProcessFailure{"request_not_understood",
                       [](qvnsim::Scenario& s) { s.at("/dev/dri/card0").statistics = false; },
                       QVNML_ERROR_FAILED,
                       "per-process statistics of /dev/dri/card0 failed: -1, Inappropriate ioctl "
                       "for device",
                       false},
        ProcessFailure{"node_for_root_only",
                       [](qvnsim::Scenario& s) { s.at("/dev/dri/card0").mode = 0600; },
                       QVNML_ERROR_NO_PERMISSION, "", true}),
    [](const ::testing::TestParamInfo<ProcessFailure>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvntest
