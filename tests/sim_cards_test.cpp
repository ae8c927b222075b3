// The virtual GPU's own statement of the driver's statistics interface, and
// what it offers the tests of the interface for tools: cards cloned from
// another, statistics and debug dumps per GPU, FIFOs at node paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qvntest
