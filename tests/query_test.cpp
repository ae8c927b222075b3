// The aggregate query: readings, the driver's statistics request and the
// ranking of the processes by their GPU memory.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Drives the aggregate query against simulated machines and checks both the record it fills and
// the events it traces. Query records start with the same byte everywhere, so a field the query
// skipped can be told from one it set to zero. The cases follow the query's own path: readings
// from the GPU's nodes, then the GPU statistics request, then the process statistics request and
// the ranking, with earlier results staying in place when a later step fails. Ranking tests that
// expect names list real child processes, which must outlive the query.
const std::string kQuery = "src/qvn_smi_query_api.cpp";
const std::string kCardNode = "/dev/dri/card0";
// Not zero, so a zeroed field does not pass for an untouched one; in text it reads as the letter
// Z.
constexpr unsigned char kPattern = 0x5a;

// A query record holding the caller's own pattern in every byte.
qvnml_device_query_t patterned() {
  qvnml_device_query_t query;
  memset(&query, kPattern, sizeof query);
  return query;
}

// Takes the field by reference, so an array keeps its full size and every element is checked. A
// field that was written with 0x5a in each byte would also count as untouched.
template <typename Field>
bool untouched(const Field& field) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&field);
  return std::all_of(bytes, bytes + sizeof field, [](unsigned char b) { return b == kPattern; });
}

// Reads the first line of the status file word by word: Name: goes to label and the next word to
// name, so a name with a blank loses the rest, as the query's own names do.
std::string name_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string label, name;
  status >> label >> name;
  return name;
}

std::vector<Ev> query_events(size_t from) {
  return trace_events_of("qvnml_device_query", from);
}

TEST_F(GpuTest, QueryFillsEveryInBandField) {
  boot();
  qvnml_init();
  qvnml_device_query_t query = patterned();
  size_t from = trace_events().size();
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);

  EXPECT_EQ(query.display_connected, 1u);  // DisplayPort
  EXPECT_EQ(query.gddr_phys_freq, 1750000000u);
  EXPECT_EQ(query.gfx_freq, 1100000000u);
  EXPECT_EQ(query.acpu_freq, 1000000000u);
  EXPECT_EQ(query.cmcu_freq, 800000000u);
  EXPECT_EQ(query.ndf_freq, 1600000000u);
  EXPECT_STREQ(query.name, "QVN TARVO A0");
  EXPECT_STREQ(query.uuid, "QVN0A17F3");  // the chip id cut to the field
  EXPECT_STREQ(query.vbios_version, "TARVO-A0-1.03.07");
  EXPECT_STREQ(query.serial, "QVN0A17F3");
  EXPECT_EQ(query.minor_number, 0u);
  EXPECT_EQ(query.fan_speed, 2400);
  EXPECT_STREQ(query.primary_id, "0x1001");
  EXPECT_STREQ(query.primary_core_id, "0x2001");
  EXPECT_STREQ(query.asci_type, "TARVO");
  EXPECT_EQ(query.num_gpu_cores, 2);
  EXPECT_STREQ(query.pcie_mmbar_type, "64bit-prefetch");
  EXPECT_STREQ(query.fw_ver, "1.4.102");
  EXPECT_EQ(query.gddr_count, 8);
  EXPECT_STREQ(query.pcie_err_corr, "0");
  EXPECT_STREQ(query.pcie_err_fatal, "0");
  EXPECT_STREQ(query.pcie_err_nonfatal, "0");
  EXPECT_EQ(query.temp_ctrl_mode, 1);
  EXPECT_EQ(query.temp_input, 45);
  EXPECT_EQ(query.temp_highest, 71);
  EXPECT_EQ(query.temp_min, 10);
  EXPECT_EQ(query.temp_max, 85);
  EXPECT_EQ(query.temp_crit, 95);
  EXPECT_EQ(query.curr_pcie_link_width, 16);
  EXPECT_EQ(query.max_pcie_link_width, 16);
  EXPECT_EQ(query.pcie_speed, 16);
  EXPECT_EQ(query.pcie_link_max_speed, 16);
  EXPECT_EQ(query.curr_pcie_link_generation, 4);
  EXPECT_EQ(query.max_pcie_link_generation, 4);
  for (uint32_t element : query.pcie_event) EXPECT_EQ(element, 0u);
  EXPECT_EQ(query.pci_bus, 3u);
  EXPECT_EQ(query.pci_device, 0u);
  EXPECT_EQ(query.pci_bdfid, 0x300u);
  EXPECT_EQ(query.pci_function, 0u);
  EXPECT_STREQ(query.bus_id, "0000:03:00.0");
  EXPECT_EQ(query.fb_free, 15032385536);
  EXPECT_EQ(query.fb_total, 17179869184);
  EXPECT_EQ(query.fb_used, 2147483648);
  EXPECT_EQ(query.sys_free, 30064771072);
  EXPECT_EQ(query.sys_total, 34359738368);
  EXPECT_EQ(query.sys_used, 4294967296);

  // The 41 statistics words as the driver gave them.
  const qvnsim::Statistics& stats = qvnsim::Scenario::default_machine().statistics;
  EXPECT_EQ(memcmp(&query.bValid, stats.gpu_words.data(), 41 * sizeof(uint64_t)), 0);
  EXPECT_EQ(query.GpuStatActive, 3700u);
  EXPECT_EQ(query.DMOSStatIdle[1], 10000u);

  // The scenario lists the caller itself and pid 1.
  const uint64_t self = static_cast<uint64_t>(getpid());
  EXPECT_EQ(query.process_number, 2);
  EXPECT_EQ(query.processes[0].pid, self);
  EXPECT_EQ(query.processes[0].MemoryUsageAllocGPUMemLMA, 268435456);
  EXPECT_EQ(query.processes[0].MemoryUsageTotal, 301989888);
  EXPECT_EQ(query.processes[1].pid, 1u);
  EXPECT_EQ(query.processes[1].MemoryUsageTotal, 20971520);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(query.processes[i].pid, 0u);
  EXPECT_EQ(std::string(query.process_names[0]), name_of(getpid()));
  EXPECT_EQ(std::string(query.process_names[1]), name_of(1));
  EXPECT_TRUE(untouched(query.process_names[2]));

  // Never written by this query.
  EXPECT_TRUE(untouched(query.pci_domain));
  EXPECT_TRUE(untouched(query.reserved));
  EXPECT_TRUE(untouched(query.pci_device_id));
  EXPECT_TRUE(untouched(query.power_voltage));

  std::vector<qvnsim::StatisticsRequest> requests = driver().statistics_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, 2u);
  EXPECT_EQ(requests[0].size, 0x7fffffffu);
  EXPECT_EQ(requests[1].kind, 1u);
  EXPECT_EQ(requests[1].size, 1000000u);

  std::vector<Ev> events = query_events(from);
  const std::string fn = "qvnml_device_query";
  std::vector<Ev> want = {
      {kQuery, fn, "enter qvnml_device_query"}, {kQuery, fn, "bValid 1"},
      {kQuery, fn, "GpuStatActive 3700"},       {kQuery, fn, "GpuStatBlocked 120"},
      {kQuery, fn, "GpuStatIdle 6180"},         {kQuery, fn, "GpuStatCumulative 10000"}};
  for (int i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i) + " ";
    want.push_back({kQuery, fn, n + "DMOSStatActive " + std::to_string(query.DMOSStatActive[i])});
    want.push_back({kQuery, fn, n + "DMOSStatBlocked " + std::to_string(query.DMOSStatBlocked[i])});
    want.push_back({kQuery, fn, n + "DMOSStatIdle " + std::to_string(query.DMOSStatIdle[i])});
    want.push_back(
        {kQuery, fn, n + "DMOSStatCumulative " + std::to_string(query.DMOSStatCumulative[i])});
  }
  const std::string s = std::to_string(self);
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<void*>(&query));
  const std::string gpu_mem = "MemoryUsageAllocGPUMemLMA         : ";
  const std::string total = "MemoryUsageTotal                  : ";
  for (const std::string& message :
       {std::string("ret 0"), "\n\ni=0  pid=" + s + ":", gpu_mem + "268435456", total + "301989888",
        std::string("\n\ni=1  pid=1:"), gpu_mem + "16777216", total + "20971520",
        "i=0  pid=" + s + ":", s + ": " + query.process_names[0], gpu_mem + "268435456",
        total + "301989888", std::string("i=1  pid=1:"),
        std::string("1: ") + query.process_names[1], gpu_mem + "16777216", total + "20971520",
        std::string("process number = 2"), std::string("struct query address is ") + address,
        std::string("exit qvnml_device_query")}) {
    want.push_back({kQuery, fn, message});
  }
  EXPECT_EQ(events, want);
}

TEST_F(GpuTest, SecondGpuReadsItsNodesAndTheFirstCardsStatistics) {
  boot();
  qvnml_init();
  qvnml_device_query_t query = patterned();
  ASSERT_EQ(qvnml_device_query(handle(1), &query), 0);
  EXPECT_EQ(query.pci_bus, 4u);
  EXPECT_EQ(query.curr_pcie_link_generation, 3);
  EXPECT_EQ(query.minor_number, 1u);
  EXPECT_EQ(query.pcie_event[0], 5u);  // bits 0 and 2
  EXPECT_EQ(query.pcie_event[1], 1u);
  EXPECT_EQ(query.pcie_event[2], 0u);
  EXPECT_EQ(query.pcie_event[3], 1u);
  EXPECT_EQ(query.fb_total, 17179869184);  // gpu00's dump
  // Two opens of the first card's node go with the two statistics requests, though the query was
  // for the second GPU.
  EXPECT_EQ(driver().counts(kCardNode).opens, 2);
  EXPECT_EQ(driver().counts("/dev/dri/card1").opens, 0);
}

struct QueryFailure {
  const char* name;
  QVN_ROW_NAMED(QueryFailure)
  std::function<void(qvnsim::Scenario&)> build;
  // A positive result of the request, such as 3, comes back as it is, while a negative errno from
  // the driver reaches the caller as -1.
  int32_t rc;
  bool statistics_filled;
  std::string message;  // the query's last event
};

class QueryFailures : public GpuTest, public ::testing::WithParamInterface<QueryFailure> {};

TEST_P(QueryFailures, ReadingsStayFilled) {
  const QueryFailure& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  c.build(scenario);
  boot(scenario);
  qvnml_init();
  qvnml_device_query_t query = patterned();
  size_t from = trace_events().size();
  EXPECT_EQ(qvnml_device_query(handle(0), &query), c.rc);
  EXPECT_EQ(query.gfx_freq, 1100000000u);  // a reading
  EXPECT_EQ(query.fb_used, 2147483648);    // the last reading
  // Both sides are booleans: the field must be untouched exactly when the row says the statistics
  // were not filled.
  EXPECT_EQ(untouched(query.bValid), !c.statistics_filled);
  EXPECT_EQ(untouched(query.DMOSStatCumulative), !c.statistics_filled);
  EXPECT_TRUE(untouched(query.process_number));
  EXPECT_TRUE(untouched(query.processes));
  EXPECT_TRUE(untouched(query.process_names));
  std::vector<Ev> events = query_events(from);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryFailures,
    ::testing::Values(
        QueryFailure{"no_device_node", [](qvnsim::Scenario& s) { s.remove(kCardNode); }, -1, false,
                     "Failed in opening GPU's char file"},
        QueryFailure{"gpu_statistics_refused",
                     [](qvnsim::Scenario& s) { s.statistics.gpu_result = -EIO; }, -1, false,
                     "Failed in reading data through ioctl, ret = -1"},
        QueryFailure{"process_statistics_refused",
                     [](qvnsim::Scenario& s) { s.statistics.process_result = -EINVAL; }, -1, true,
                     "ret -1"},
        QueryFailure{"process_statistics_not_zero",
                     [](qvnsim::Scenario& s) { s.statistics.process_result = 3; }, 3, true,
                     "ret 3"}),
    [](const ::testing::TestParamInfo<QueryFailure>& info) {
      return std::string(info.param.name);
    });

// Queries of one GPU on several threads, beside a setting of the same GPU,
// share nothing: each reads the chip id into its own record, and the device
// record's uuid field is left alone.
TEST_F(GpuTest, ConcurrentQueriesOfOneGpu) {
  boot();
  qvnml_init();
  qvnml_device_t* gpu = handle(0);
  // Nine bytes are the eight characters and the terminator; the last check of the test looks for
  // this marker.
  memcpy(gpu->uuid, "caller's", 9);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // Threads count mistakes here, and the value is read after they have been joined; 12 queries and
  // 3 settings add to it when they go wrong.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        qvnml_device_query_t query = patterned();
        bool right = qvnml_device_query(gpu, &query) == 0 &&
                     std::string(query.uuid) == "QVN0A17F3" && query.gfx_freq == 1100000000u &&
                     query.process_number == 2;
        wrong += right ? 0 : 1;
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      wrong += qvnml_device_set_power_warn(gpu, "840") == QVNML_SUCCESS ? 0 : 1;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(driver().writes(kHwmon0 + "/power1_cap").size(), static_cast<size_t>(kRounds));
  EXPECT_STREQ(gpu->uuid, "caller's");
}

// ---- ranking ----

struct RankCase {
  const char* name;
  QVN_ROW_NAMED(RankCase)
  std::vector<int64_t> totals;  // one listed process each; a negative total marks one that exited
  // A position can stand here more than once: with three totals of 0 each round picks slot 0
  // again, giving {0, 0, 0}.
  std::vector<int> order;       // positions in the list, largest total first
};

class Ranking : public GpuTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(Ranking, LargestTotalsFirstTiesToTheLowerSlot) {
  const RankCase& c = GetParam();
  std::vector<std::unique_ptr<LivingProcess>> living;
  std::vector<uint32_t> pids;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes.clear();
  for (size_t i = 0; i < c.totals.size(); ++i) {
    uint32_t pid = 0;
    if (c.totals[i] < 0) {
      pid = exited_pid();
    } else {
      living.push_back(std::make_unique<LivingProcess>("rank" + std::to_string(i)));
      pid = living.back()->pid();
    }
    pids.push_back(pid);
    scenario.statistics.processes.push_back(
        process_record(pid, std::max<int64_t>(c.totals[i], 0), 7));
  }
  boot(scenario);
  qvnml_init();
  qvnml_device_query_t query = patterned();
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  ASSERT_EQ(query.process_number, static_cast<int64_t>(c.order.size()));
  for (size_t k = 0; k < c.order.size(); ++k) {
    const int position = c.order[k];
    EXPECT_EQ(query.processes[k].pid, pids[position]) << "entry " << k;
    EXPECT_EQ(query.processes[k].MemoryUsageTotal, std::max<int64_t>(c.totals[position], 0));
    EXPECT_EQ(std::string(query.process_names[k]), "rank" + std::to_string(position));
  }
  for (size_t k = c.order.size(); k < 5; ++k) {
    EXPECT_EQ(query.processes[k].pid, 0u);
    EXPECT_EQ(query.processes[k].MemoryUsageTotal, 0);
    EXPECT_TRUE(untouched(query.process_names[k]));
  }
}

// In seven_processes the two totals of 70 come first, from positions 1 and 3, the lower one
// leading; 60, 50 and 30 follow from 6, 4 and 2, and 20 and 10 find no room in the five entries.
// In total_beyond_32_bits, 3000000000 cut to a signed 32-bit number would be negative and lose to
// 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ranking,
    ::testing::Values(RankCase{"empty_list", {}, {}},
                      RankCase{"seven_processes", {10, 70, 30, 70, 50, 20, 60}, {1, 3, 6, 4, 2}},
                      RankCase{"all_totals_zero", {0, 0, 0}, {0, 0, 0}},
                      RankCase{"zero_then_forty", {0, 40}, {1, 0}},
                      RankCase{"total_beyond_32_bits", {3000000000, 2147483647}, {0, 1}},
                      RankCase{"exited_process_keeps_its_slot_empty", {-1, 5, 7}, {2, 1}}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

// With every total 0 the ranking chooses slot 0, which an exited process
// left empty: pid 0 has no status file, so the caller's name entry (the
// pattern, unterminated) stays, and the trace shows it within its field.
TEST_F(GpuTest, RankingTracesAnUnfilledNameWithinItsField) {
  LivingProcess alive("alive");
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes = {process_record(exited_pid(), 0), process_record(alive.pid(), 0)};
  boot(scenario);
  qvnml_init();
  // The record ends right before a guard page.
  Guarded<qvnml_device_query_t> query(kPattern);
  size_t from = trace_events().size();
  ASSERT_EQ(qvnml_device_query(handle(0), query.get()), 0);
  EXPECT_EQ(query->process_number, 1);
  EXPECT_EQ(query->processes[0].pid, 0u);
  EXPECT_TRUE(untouched(query->process_names));
  std::vector<Ev> events = query_events(from);
  const std::string unfilled = "0: " + std::string(sizeof query->process_names[0], kPattern);
  EXPECT_EQ(std::count(events.begin(), events.end(), Ev{kQuery, "qvnml_device_query", unfilled}),
            1);
}

TEST_F(GpuTest, RankingNamesStopAtABlank) {
  LivingProcess spaced("gpu job 1");
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes = {process_record(spaced.pid(), 10)};
  boot(scenario);
  qvnml_init();
  qvnml_device_query_t query = patterned();
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  EXPECT_STREQ(query.process_names[0], "gpu");
}

TEST_F(GpuTest, RankingWalksUntilThirtyLivingProcesses) {
  // Three exited processes among the first records, then 35 living ones;
  // the walk stops at the 30th living (position 32), and only positions
  // below 30 have candidate slots, however large the later totals.
  std::vector<std::unique_ptr<LivingProcess>> living;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes.clear();
  for (int i = 0; i < 3; ++i) {
    scenario.statistics.processes.push_back(process_record(exited_pid(), 999));
  }
  for (int i = 0; i < 35; ++i) {
    living.push_back(std::make_unique<LivingProcess>("walk" + std::to_string(i)));
    scenario.statistics.processes.push_back(
        process_record(living.back()->pid(), 100 + i * (i < 27 ? 1 : 1000)));
  }
  boot(scenario);
  qvnml_init();
  qvnml_device_query_t query = patterned();
  size_t from = trace_events().size();
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  EXPECT_EQ(query.process_number, 5);
  // Positions 27, 28 and 29 (living 24 to 26) hold the largest totals below 30.
  EXPECT_STREQ(query.process_names[0], "walk26");
  EXPECT_STREQ(query.process_names[1], "walk25");
  EXPECT_STREQ(query.process_names[2], "walk24");
  EXPECT_STREQ(query.process_names[3], "walk23");
  int walked = 0, removed = 0;
  for (const Ev& ev : query_events(from)) {
    walked += ev.message.rfind("\n\ni=", 0) == 0;
    removed += ev.message.rfind("remove_cnt=", 0) == 0;
  }
  EXPECT_EQ(walked, 30);
  EXPECT_EQ(removed, 3);
}

TEST_F(GpuTest, RankingWalkStopsAtTheBuffersLastWholeRecord) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.statistics.processes.assign(1000000 / sizeof(qvnml_process_stats_t) + 10,
                                       process_record(4294967295u, 1));  // never a living pid
  boot(scenario);
  qvnml_init();
  qvnml_device_query_t query = patterned();
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  EXPECT_EQ(query.process_number, 0);
  size_t removed = 0;
  for (const Ev& ev : trace_events()) removed += ev.message.rfind("remove_cnt=", 0) == 0;
  EXPECT_EQ(removed, 5434u);
}

}  // namespace
}  // namespace qvntest
