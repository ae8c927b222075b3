// The virtual GPU's own statement of the driver's statistics interface, and
// what it offers the tests of the interface for tools: cards cloned from
// another, statistics and debug dumps per GPU, FIFOs at node paths, slow
// and hung nodes, counters that rise, machines of many GPUs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "gpu_test.h"

namespace qvntest {
namespace {

// The request code as the driver documents it: read and write, type 'd',
// number 0x4c, 16 bytes.
TEST(DriverAbi, RequestCodeFromItsParts) {
  EXPECT_EQ(qvnsim::kStatisticsRequest, 0xc010644cu);
  EXPECT_EQ(qvnsim::kProcessCounterNames[12], std::string("MemoryUsageAllocGPUMemLMA"));
  EXPECT_EQ(qvnsim::kProcessCounterNames[20], std::string("MemoryUsageTotal"));
}

TEST(ScenarioModel, GpusLikeAnotherWithTheirOwnStatisticsAndDump) {
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(R"({
    "gpus": [
      {"card": 0, "hwmon": 1, "nodes": {"qvn_dbdf": "0000:03:00.0",
                                        "card0-DP-1/status": "connected"},
       "hwmon_nodes": {"temp1_input": "40"},
       "statistics": {"processes": [{"pid": 7, "counters": {"MemoryUsageTotal": 70}}]},
       "debug_dump": "GPU_LOCAL x"},
      {"card": 3, "like": 0, "nodes": {"qvn_dbdf": "0000:06:00.0"},
       "statistics": {"process_result": -5}}
    ],
    "files": {"/dev/dri/card0": {"raw": "", "mode": "0666", "statistics": true},
              "/sys/class/drm/card0-DP-1": {"link": "card0/card0-DP-1"},
              "/sys/kernel/debug/qvngpu/status": {"fifo": true}}
  })");
  EXPECT_EQ(scenario.at("/sys/class/drm/card3/qvn_dbdf").content, "0000:06:00.0\n");
  EXPECT_EQ(scenario.at("/sys/class/drm/card3/device/hwmon/hwmon1/temp1_input").content, "40\n");
  EXPECT_EQ(scenario.at("/sys/class/drm/card3/card3-DP-1/status").content, "connected\n");
  EXPECT_EQ(scenario.find("/sys/class/drm/card3/card0-DP-1"), nullptr);
  EXPECT_EQ(scenario.at("/sys/kernel/debug/qvngpu/gpu03/debug_dump").content, "GPU_LOCAL x");
  EXPECT_EQ(scenario.at("/sys/kernel/debug/qvngpu/gpu00/debug_dump").mode, 0400u);
  EXPECT_TRUE(scenario.at("/dev/dri/card3").statistics);
  EXPECT_EQ(scenario.statistics_of("/dev/dri/card0").processes.size(), 1u);
  // The copy's own statistics start from card0's and change what it says.
  EXPECT_EQ(scenario.statistics_of("/dev/dri/card3").processes.size(), 1u);
  EXPECT_EQ(scenario.statistics_of("/dev/dri/card3").process_result, -5);
  EXPECT_EQ(scenario.statistics_of("/dev/dri/card0").process_result, 0);
  EXPECT_EQ(scenario.statistics_of("/dev/dri/card9").processes.size(), 0u);  // the machine's
  EXPECT_EQ(scenario.at("/sys/kernel/debug/qvngpu/status").type, qvnsim::Node::Type::kFifo);
  const std::string dumped = scenario.dump();
  EXPECT_EQ(qvnsim::Scenario::parse(dumped).dump(), dumped);
}

TEST_F(GpuTest, FifoStandsAtANodesPath) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kHwmon0 + "/temp1_input", "").type = qvnsim::Node::Type::kFifo;
  boot(scenario);
  struct stat st = {};
  ASSERT_EQ(stat((kHwmon0 + "/temp1_input").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  int fd = open((kHwmon0 + "/temp1_input").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(read(fd, &byte, 1), 0);  // no writer
  close(fd);
}

TEST_F(GpuTest, MachineWithGpusClonesTheSecondCard) {
  boot(machine_with_gpus(4));
  EXPECT_EQ(read_file(card_path(3) + "/qvn_dbdf"), "0000:06:00.0\n");
  EXPECT_EQ(read_file(hwmon_path(3) + "/temp1_input"), "53\n");
  EXPECT_EQ(read_file(card_path(3) + "/card3-HDMI-A-1/status"), "disconnected\n");
  struct stat st = {};
  EXPECT_EQ(stat("/dev/dri/card3", &st), 0);
}

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

milliseconds elapsed_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// A child that reads the node once and exits; its pid.
pid_t start_reader(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    char buf[64];
    int fd = open(path.c_str(), O_RDONLY);
    _exit(fd >= 0 && read(fd, buf, sizeof buf) > 0 ? 0 : 1);
  }
  return child;
}

// A slow node answers late; while a hung node's reader waits, every other
// request is answered at once, and the hung reader, once killed, is gone at
// once too.
TEST_F(GpuTest, DelayedNodesHoldUpOnlyTheirOwnReaders) {
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(R"({
    "gpus": [{"card": 0, "hwmon": 2, "hwmon_nodes": {
      "temp1_input": {"value": "45", "delay_ms": 400},
      "fan1_input": {"value": "2400", "delay_ms": 3600000}}}]})");
  EXPECT_EQ(scenario.at(kHwmon0 + "/temp1_input").delay_ms, 400);
  boot(scenario);
  const pid_t hung = start_reader(kHwmon0 + "/fan1_input");
  const pid_t slow = start_reader(kHwmon0 + "/temp1_input");
  usleep(50000);  // both readers wait in the driver now
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_EQ(read_file(kCard0 + "/device/vendor"), "0x1fae\n");
  EXPECT_LT(elapsed_since(start), milliseconds(200)) << "another node waited for the delayed ones";
  int status = -1;
  ASSERT_EQ(waitpid(slow, &status, 0), slow);
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed_since(start), milliseconds(300));  // 400 ms from its start, 50 ms before
  EXPECT_EQ(waitpid(hung, &status, WNOHANG), 0) << "the hung reader got an answer";
  start = SteadyClock::now();
  kill(hung, SIGKILL);
  ASSERT_EQ(waitpid(hung, &status, 0), hung);
  EXPECT_LT(elapsed_since(start), milliseconds(1000));
  EXPECT_EQ(driver().counts(kHwmon0 + "/fan1_input").reads, 1);
}

// Successive opens read the sequence in turn, the last one repeated; reads
// from the start within one open show the same element.
TEST_F(GpuTest, SequenceAdvancesWithEachOpen) {
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(R"({
    "gpus": [{"card": 0, "hwmon": 2, "hwmon_nodes": {
      "qvn_pcie_event": {"sequence": ["0", "3", "9"]}}}]})");
  boot(scenario);
  const std::string node = kHwmon0 + "/qvn_pcie_event";
  int fd = open(node.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 2);
  EXPECT_STREQ(buf, "0\n");
  close(fd);
  std::vector<std::string> shown;
  for (int i = 0; i < 4; ++i) shown.push_back(read_file(node));
  EXPECT_EQ(shown, (std::vector<std::string>{"3\n", "9\n", "9\n", "9\n"}));
  const std::string dumped = scenario.dump();
  EXPECT_EQ(qvnsim::Scenario::parse(dumped).dump(), dumped);
}

// Seventeen GPUs of the maker, one past the most the library handles, and a
// display-class function of the maker on the bus that the driver gave no
// DRM card.
TEST_F(GpuTest, ScenarioHoldsSeventeenGpusAndACardlessDisplayFunction) {
  nlohmann::json doc = nlohmann::json::parse(qvnsim::Scenario::default_json());
  nlohmann::json& devices = doc["pci"]["devices"];
  for (int card = 2; card < 17; ++card) {
    char bus[16];
    snprintf(bus, sizeof bus, "0000:%02x:00.0", 3 + card);
    doc["gpus"].push_back({{"card", card}, {"like", 1}, {"nodes", {{"qvn_dbdf", bus}}}});
    nlohmann::json device = devices[4];  // card1's function
    device["location"] = bus;
    devices.push_back(device);
  }
  devices.push_back({{"location", "0000:30:00.0"}, {"device", "0x0a17"}, {"driver", nullptr}});
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(doc.dump());
  boot(scenario);
  EXPECT_EQ(read_file(card_path(16) + "/qvn_dbdf"), "0000:13:00.0\n");
  EXPECT_EQ(read_file(card_path(16) + "/card16-DP-1/status"), "disconnected\n");
  int on_bus = 0;
  for (const qvnsim::PciDevice& device : scenario.pci.devices) {
    on_bus += device.vendor == 0x1fae && device.class_code == 0x030000;
  }
  EXPECT_EQ(on_bus, 18);
  const std::string cardless = "/sys/bus/pci/devices/0000:30:00.0";
  EXPECT_EQ(read_file(cardless + "/class"), "0x030000\n");
  EXPECT_EQ(read_file(cardless + "/vendor"), "0x1fae\n");
  struct stat st = {};
  EXPECT_NE(lstat((cardless + "/driver").c_str(), &st), 0);
  EXPECT_NE(stat(card_path(17).c_str(), &st), 0);
}

}  // namespace
}  // namespace qvntest
