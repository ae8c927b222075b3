// The driver's per-process records and the process names of /proc through
// the aggregate query. Each input is the driver's answer: records whose
// process IDs name one of four helper processes (whose /proc status files
// the input writes), this process, or a process that cannot exist, with
// their two counters; the query then ranks them into a record of exactly
// its size whose every byte the caller set. A model of the ranking says
// which processes the record must list. (A list that runs to the end of the
// driver's buffer, thousands of records each traced, is the test suite's.)
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

constexpr int kHelpers = 4;
// The driver's side, in its own words: a per-process record is 184 bytes,
// its pid and then 22 counters of 8 bytes; the query's buffer holds
// 1,000,000 bytes of them.
constexpr size_t kWholeRecords = 1000000 / 184;
constexpr int kCandidates = 30;
constexpr int kRanked = 5;
constexpr int kAllocCounter = 13 - 1;          // counters[] index of MemoryUsageAllocGPUMemLMA
constexpr int kTotalCounter = 21 - 1;          // counters[] index of MemoryUsageTotal
constexpr uint32_t kNoSuchProcess = 0x400000;  // above any pid_max: never a process
constexpr unsigned char kCallerByte = 'A';

pid_t g_helpers[kHelpers];
qvnsim::Statistics g_answer;           // the built-in machine's, with each input's records
std::string g_status_files[kHelpers];  // bound over /proc/PID/status of each helper

// A process that only waits, and dies with this one.
pid_t start_helper() {
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return pid;
}

bool alive(uint32_t pid) {
  return pid == static_cast<uint32_t>(getpid()) ||
         std::find(g_helpers, g_helpers + kHelpers, static_cast<pid_t>(pid)) !=
             g_helpers + kHelpers;
}

uint32_t pid_of(uint8_t choice) {
  if (choice == 0) return 0;
  if (choice <= kHelpers) return static_cast<uint32_t>(g_helpers[choice - 1]);
  if (choice == kHelpers + 1) return static_cast<uint32_t>(getpid());
  if (choice == 255) return 0xffffffffu;
  return kNoSuchProcess + choice;
}

// The ranking as the query must give it: the records' living processes in
// the candidate slots of their positions, then the five largest totals,
// a tie to the lower slot, no total above 0 giving slot 0.
struct Ranking {
  int64_t number = 0;
  qvnml_process_usage_t entries[kRanked] = {};
};

Ranking rank(const std::vector<qvnsim::ProcessRecord>& records) {
  qvnml_process_usage_t slots[kCandidates] = {};
  int living = 0;
  for (size_t p = 0; p < records.size() && p < kWholeRecords && living < kCandidates; ++p) {
    const qvnsim::ProcessRecord& r = records[p];
    if (r.pid == 0) break;
    if (!alive(r.pid)) continue;
    if (p < kCandidates) slots[p] = {r.pid, r.counters[kAllocCounter], r.counters[kTotalCounter]};
    ++living;
  }
  Ranking ranking;
  ranking.number = std::min(kRanked, living);
  for (int k = 0; k < ranking.number; ++k) {
    int choice = 0;
    int64_t best = 0;
    for (int s = 0; s < kCandidates; ++s) {
      if (slots[s].MemoryUsageTotal > best) {
        choice = s;
        best = slots[s].MemoryUsageTotal;
      }
    }
    ranking.entries[k] = slots[choice];
    slots[choice].MemoryUsageTotal = 0;
  }
  return ranking;
}

// The name a status text gives when its first line's second word lies well
// within the line's first 28 characters; empty when that is not clear.
std::string clear_name(const std::string& status) {
  std::string line = status.substr(0, std::min(status.find('\n'), status.find('\0')));
  if (line.size() > 20) return "";
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < line.size() && space(line[i])) ++i;
  while (i < line.size() && !space(line[i])) ++i;
  while (i < line.size() && space(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !space(line[end])) ++end;
  return line.substr(i, end - i);
}

void check_names(const qvnml_device_query_t& q, const Ranking& want) {
  for (int k = 0; k < want.number; ++k) {
    const char* name = q.process_names[k];
    if (qvnfuzz::all_bytes(name, sizeof q.process_names[k], kCallerByte))
      continue;  // the status file gave no name
    expect(qvnfuzz::terminated(name, sizeof q.process_names[k]), "name %d unterminated", k);
    const pid_t* helper =
        std::find(g_helpers, g_helpers + kHelpers, static_cast<pid_t>(want.entries[k].pid));
    if (helper == g_helpers + kHelpers) continue;
    const std::string& status = g_status_files[helper - g_helpers];
    const std::string clear = clear_name(status);
    if (!clear.empty())
      expect(clear == name, "name %d is \"%s\", not \"%s\"", k, name, clear.c_str());
  }
}

void check_ranking(const qvnml_device_query_t& q,
                   const std::vector<qvnsim::ProcessRecord>& records) {
  const Ranking want = rank(records);
  expect(q.process_number == want.number, "process number %lld, not %lld",
         static_cast<long long>(q.process_number), static_cast<long long>(want.number));
  for (int k = 0; k < kRanked; ++k) {
    const qvnml_process_usage_t& got = q.processes[k];
    const qvnml_process_usage_t& w = want.entries[k];
    expect(got.pid == w.pid && got.MemoryUsageAllocGPUMemLMA == w.MemoryUsageAllocGPUMemLMA &&
               got.MemoryUsageTotal == w.MemoryUsageTotal,
           "entry %d: pid %llu total %lld, not pid %llu total %lld", k,
           static_cast<unsigned long long>(got.pid), static_cast<long long>(got.MemoryUsageTotal),
           static_cast<unsigned long long>(w.pid), static_cast<long long>(w.MemoryUsageTotal));
  }
  check_names(q, want);
}

// The name of a process whose status file shows `shown` on its Name line:
// the kernel writes a backslash as "\\" and a line end as "\n".
std::string unescaped_name(const std::string& shown) {
  std::string name;
  for (size_t i = 0; i < shown.size(); ++i) {
    const bool escape =
        shown[i] == '\\' && i + 1 < shown.size() && (shown[i + 1] == '\\' || shown[i + 1] == 'n');
    name += escape ? (shown[++i] == 'n' ? '\n' : '\\') : shown[i];
  }
  return name;
}

// Whether the process listing must show a record's process: a process
// that does not exist is left out, and so is one whose status file has no
// Name line or says it has exited; a status text that a reader of its
// first 511 bytes might see otherwise (longer, with a zero byte or a State
// line) leaves it open. The expected name is the Name line's with the
// kernel's escapes undone, cut to 63 bytes.
enum class Listed { kYes, kNo, kEither };

Listed listed(uint32_t pid, std::string* out_name) {
  if (!alive(pid)) return Listed::kNo;
  const pid_t* helper = std::find(g_helpers, g_helpers + kHelpers, static_cast<pid_t>(pid));
  if (helper == g_helpers + kHelpers) return Listed::kYes;  // this process
  const std::string text = "\n" + g_status_files[helper - g_helpers];
  if (text.size() > 511 || text.find('\0') != std::string::npos ||
      text.find("\nState:") != std::string::npos) {
    return Listed::kEither;
  }
  size_t line = text.find("\nName:");
  if (line == std::string::npos) return Listed::kNo;
  size_t value = line + 6;
  if (value < text.size() && text[value] == '\t') ++value;
  *out_name = unescaped_name(text.substr(value, text.find('\n', value) - value)).substr(0, 63);
  return Listed::kYes;
}

// Every living process of the list, largest total first and ties by
// ascending pid, into room for eight; more than fit are counted.
void check_process_list(qvnml_device_t* gpu, const std::vector<qvnsim::ProcessRecord>& records) {
  constexpr uint32_t kCapacity = 8;
  size_t must = 0, may = 0;
  for (const qvnsim::ProcessRecord& r : records) {
    if (r.pid == 0) break;
    std::string name;
    Listed l = listed(r.pid, &name);
    must += l == Listed::kYes;
    may += l != Listed::kNo;
  }
  auto infos = qvnfuzz::exact<qvnml_process_info_t>(0xaa, kCapacity * sizeof(qvnml_process_info_t));
  uint32_t count = kCapacity;
  qvnml_return_t rc = qvnml_device_get_processes(gpu, &count, infos.get());
  expect(rc == (count > kCapacity ? QVNML_ERROR_INSUFFICIENT_SIZE : QVNML_SUCCESS),
         "%u processes gave %d", count, rc);
  expect(count >= must && count <= may, "%u processes listed, not %zu to %zu", count, must, may);
  for (uint32_t i = 0; i < std::min(count, kCapacity); ++i) {
    const qvnml_process_info_t& info = infos.get()[i];
    std::string name;
    Listed l = listed(info.pid, &name);
    expect(l != Listed::kNo, "process %u is listed but is gone", info.pid);
    expect(qvnfuzz::terminated(info.name, sizeof info.name), "process name unterminated");
    if (l == Listed::kYes && !name.empty()) {
      expect(name == info.name, "process %u is \"%s\", not \"%s\"", info.pid, info.name,
             name.c_str());
    }
    if (i == 0) continue;
    const qvnml_process_info_t& before = infos.get()[i - 1];
    expect(before.total_memory > info.total_memory ||
               (before.total_memory == info.total_memory && before.pid <= info.pid),
           "processes %u and %u out of order", i - 1, i);
  }
}

// The built-in machine without the attribute nodes and debugfs files
// beyond the first GPU's vendor: the query's readings then fail at once
// (the sysfs and debug data targets cover them), and each input's time
// goes to the statistics requests and the ranking.
qvnsim::Scenario process_machine() {
  qvnsim::Scenario machine = qvnsim::Scenario::default_machine();
  const std::string vendor = "/sys/class/drm/card0/device/vendor";
  std::vector<std::string> unused;
  for (const auto& [path, node] : machine.nodes()) {
    if (path.rfind("/sys/", 0) == 0 && path != vendor && node.type == qvnsim::Node::Type::kFile) {
      unused.push_back(path);
    }
  }
  for (const std::string& path : unused) machine.remove(path);
  machine.remove("/sys/class/drm/card0/device/hwmon");
  return machine;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (pid_t& helper : g_helpers) helper = start_helper();
  const qvnsim::Scenario machine = process_machine();
  g_answer = machine.statistics;
  qvnfuzz::start_machine(machine, /*plain=*/false);
  for (int i = 0; i < kHelpers; ++i) {
    // The private /tmp holds the texts that stand in for the helpers' status files.
    const std::string text = "/tmp/status" + std::to_string(i);
    int fd = open(text.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    const std::string target = "/proc/" + std::to_string(g_helpers[i]) + "/status";
    if (mount(text.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      qvnfuzz::cannot_start("cannot bind over %s: %s", target.c_str(), strerror(errno));
    }
  }
  qvnml_init();
  return 0;
}

// Input: a flag byte (bit 0: the per-process request fails; bit 1: the GPU
// statistics request fails), the four helpers' status texts (each a length
// byte and the text), then records of a process choice byte (0: the list's
// end, 1 to 4: a helper, 5: this process, others: no process) and the two
// counters, eight bytes each.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  for (int i = 0; i < kHelpers; ++i) {
    g_status_files[i] = input.counted();
    qvnfuzz::rewrite("/tmp/status" + std::to_string(i), g_status_files[i]);
  }
  qvnsim::Statistics& answer = g_answer;
  answer.processes.clear();
  while (!input.empty() && answer.processes.size() < kWholeRecords) {
    qvnsim::ProcessRecord record;
    record.pid = pid_of(input.byte());
    record.counters[kAllocCounter] = static_cast<int64_t>(input.u64());
    record.counters[kTotalCounter] = static_cast<int64_t>(input.u64());
    answer.processes.push_back(record);
  }
  const bool fails = (flags & 3) != 0;
  answer.process_result = (flags & 1) ? -5 : 0;
  answer.gpu_result = (flags & 2) ? -5 : 0;
  qvnfuzz::machine().driver().set_statistics(answer);

  qvnfuzz::begin_input();
  qvnml_device_t* gpu = nullptr;
  expect(qvnml_device_get_handle_by_index(0, &gpu) == QVNML_SUCCESS, "no GPU");
  auto query = qvnfuzz::exact<qvnml_device_query_t>(kCallerByte);
  int32_t rc = qvnml_device_query(gpu, query.get());
  if (fails) {
    expect(rc != 0, "the query succeeded on a failed request");
    expect(qvnfuzz::all_bytes(query->process_names, sizeof query->process_names, kCallerByte),
           "a failed request changed the process names");
  } else {
    expect(rc == 0, "the query gave %d", rc);
    check_ranking(*query, answer.processes);
  }
  if (answer.process_result == 0) check_process_list(gpu, answer.processes);
  qvnfuzz::end_input();
  return 0;
}
