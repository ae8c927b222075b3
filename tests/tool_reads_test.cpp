// The tools read only what they show: qvnsmi run inside the virtual GPU as
// its users run it, and the driver's access counts of every node after it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "gpu_test.h"

extern char** environ;

namespace qvntest {
namespace {

// Runs the built qvnsmi with args in this sandbox, its output on /dev/null;
// its exit status.
int run_qvnsmi(std::vector<std::string> args) {
  args.insert(args.begin(), QVNSMI_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::vector<std::string> kHwmons = {kHwmon0, kHwmon1};

// Nodes that a temperature query has no use for, of each GPU.
const char* const kOtherHwmonNodes[] = {"fan1_input",       "power1_average", "power1_cap",
                                        "qvn_gfx_freq_mhz", "qvn_chip_id",    "qvn_vbios",
                                        "qvn_fw_ver",       "temp1_crit"};

class ToolReadsTest : public GpuTest {};

TEST_F(ToolReadsTest, ANarrowQueryOpensOnlyItsOwnNodes) {
  boot();
  ASSERT_EQ(run_qvnsmi({"--query-gpu=temperature.gpu", "--format=csv,noheader"}), 0);
  for (const std::string& hwmon : kHwmons) {
    EXPECT_EQ(driver().counts(hwmon + "/temp1_input").opens, 1) << hwmon;
    for (const char* node : kOtherHwmonNodes) {
      EXPECT_EQ(driver().counts(hwmon + "/" + node).opens, 0) << hwmon << "/" << node;
    }
  }
  EXPECT_EQ(driver().counts("/sys/kernel/debug/qvngpu/status").opens, 0);
  EXPECT_EQ(driver().counts("/sys/kernel/debug/qvngpu/gpu00/debug_dump").opens, 0);
}

TEST_F(ToolReadsTest, TheSummaryOpensWhatItShowsOnce) {
  boot();
  ASSERT_EQ(run_qvnsmi({}), 0);
  for (const std::string& hwmon : kHwmons) {
    for (const char* shown : {"temp1_input", "fan1_input", "power1_average", "power1_cap",
                              "qvn_gfx_freq_mhz", "qvn_gddr_phys_freq_mhz"}) {
      EXPECT_EQ(driver().counts(hwmon + "/" + shown).opens, 1) << hwmon << "/" << shown;
    }
    // Not in the summary: thresholds, identity texts, PCIe error totals.
    for (const char* unshown : {"temp1_crit", "temp1_min", "qvn_chip_id", "qvn_vbios", "pwm1"}) {
      EXPECT_EQ(driver().counts(hwmon + "/" + unshown).opens, 0) << hwmon << "/" << unshown;
    }
  }
  EXPECT_EQ(driver().counts(kCard0 + "/device/aer_dev_fatal").opens, 0);
}

// How often an output opens each GPU's PCI device id node.
struct DeviceIdCase {
  const char* name;
  QVN_ROW_NAMED(DeviceIdCase)
  std::vector<std::string> args;
  int opens;
};

class DeviceIdReads : public GpuTest, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceIdReads, OnlyWhereTheOutputShowsIt) {
  boot();
  ASSERT_EQ(run_qvnsmi(GetParam().args), 0);
  for (const std::string& card : {kCard0, kCard1}) {
    EXPECT_EQ(driver().counts(card + "/device/device").opens, GetParam().opens) << card;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdReads,
    ::testing::Values(
        DeviceIdCase{"narrow_query", {"--query-gpu=temperature.gpu", "--format=csv,noheader"}, 0},
        DeviceIdCase{"query_of_the_device_id",
                     {"--query-gpu=index,pci.device_id", "--format=csv,noheader"},
                     1},
        DeviceIdCase{"summary", {}, 0}, DeviceIdCase{"json_summary", {"--json"}, 0},
        DeviceIdCase{"report", {"-q"}, 1}),
    [](const ::testing::TestParamInfo<DeviceIdCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvntest
