// The virtual GPU itself: scenarios, the built-in machine, the runner.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Runs a shell command line and returns its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string kRunner = QVNSIM_RUNNER;

struct BadScenario {
  const char* name;
  QVN_ROW_NAMED(BadScenario)
  std::string json;
  std::string message;  // part of the error text
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, NameTheFaultyEntry) {
  try {
    qvnsim::Scenario::parse(GetParam().json);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrors,
    ::testing::Values(
        BadScenario{"not_json", "{", "not valid JSON"},
        BadScenario{"unknown_key", R"({"gpu": []})", "unknown key \"gpu\""},
        BadScenario{"outside_the_driver", R"({"files": {"/etc/passwd": "x"}})",
                    "\"/etc/passwd\" lies outside the driver's trees"},
        BadScenario{"relative_path", R"({"files": {"/sys/class/drm/../x": "x"}})",
                    "not a plain absolute path"},
        BadScenario{"unknown_error", R"({"files": {"/dev/dri/card0": {"read_error": "EWHAT"}}})",
                    "unknown error name \"EWHAT\""},
        BadScenario{"file_as_parent",
                    R"({"files": {"/dev/dri/card0": "x", "/dev/dri/card0/y": "z"}})",
                    "\"/dev/dri/card0\" is a file"},
        BadScenario{"unknown_counter",
                    R"({"statistics": {"processes": [{"pid": 1, "counters": {"Bytes": 1}}]}})",
                    "unknown per-process counter \"Bytes\""}),
    [](const ::testing::TestParamInfo<BadScenario>& info) { return std::string(info.param.name); });

TEST(ScenarioModel, DumpParsesBackToTheSameMachine) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kHwmon0 + "/pwm1").write_errno = EINVAL;
  scenario.at(kHwmon0 + "/temp1_ctrl_mode").write_errnos = {0, EIO};
  const std::string dumped = scenario.dump();
  EXPECT_EQ(qvnsim::Scenario::parse(dumped).dump(), dumped);
}

TEST(ScenarioModel, DefaultMachineHasEveryDriverNodeWithinRange) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  for (const std::string& card : {kCard0, kCard1}) {
    for (const char* node :
         {"device/vendor", "qvn_product_name", "qvn_dbdf", "device/current_link_speed",
          "device/current_link_width", "device/max_link_speed", "device/max_link_width",
          "device/aer_dev_correctable", "device/aer_dev_fatal", "device/aer_dev_nonfatal"}) {
      EXPECT_NE(scenario.find(card + "/" + node), nullptr) << card << "/" << node;
    }
  }
  for (const std::string& hwmon : {kHwmon0, kHwmon1}) {
    for (const char* node :
         {"qvn_gddr_phys_freq_mhz", "qvn_gfx_freq_mhz", "qvn_acpu_freq_mhz", "qvn_cmcu_freq_mhz",
          "qvn_ndf_freq_mhz", "qvn_gpu_core", "qvn_vbios", "qvn_chip_id", "qvn_fw_ver",
          "qvn_gddr_count", "qvn_gpu_primary_id", "qvn_gpu_primary_core_id", "qvn_asci_type",
          "qvn_pcie_mmbar_type", "qvn_pcie_event", "qvn_gddr_temp", "in0_input", "curr1_input",
          "power1_average", "power1_cap", "temp1_input", "temp1_highest", "temp1_ctrl_mode",
          "temp1_min", "temp1_max", "temp1_crit", "fan1_input", "fan1_min", "fan1_max", "pwm1",
          "pwm1_min", "pwm1_max"}) {
      EXPECT_NE(scenario.find(hwmon + "/" + node), nullptr) << hwmon << "/" << node;
    }
    auto value = [&](const char* node) { return std::stoll(scenario.at(hwmon + "/" + node).content); };
    EXPECT_EQ(value("qvn_gfx_freq_mhz") % 50000000, 0);
    EXPECT_GE(value("qvn_gfx_freq_mhz"), 50000000);
    EXPECT_LE(value("qvn_gfx_freq_mhz"), 1500000000);
    EXPECT_GE(value("power1_cap"), 1);
    EXPECT_LE(value("power1_cap"), 19999);
    EXPECT_GE(value("in0_input"), 761);
    EXPECT_LE(value("in0_input"), 879);
    EXPECT_GE(value("pwm1"), 1950);
    EXPECT_LE(value("pwm1"), 5998);
  }
  for (const char* node : {"/sys/kernel/debug/qvngpu/status",
                           "/sys/kernel/debug/qvngpu/gpu00/debug_dump", "/dev/dri/card0"}) {
    EXPECT_NE(scenario.find(node), nullptr) << node;
  }
}

// A driver that takes one store and refuses the next, then takes the rest.
TEST_F(GpuTest, SuccessiveWritesGetTheirOwnAnswers) {
  const std::string node = kHwmon0 + "/temp1_ctrl_mode";
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(R"({"files": {")" + node +
                                                      R"(": {"value": "1", "mode": "0644",
                                                              "write_errors": [0, "EBUSY"]}}})");
  boot(scenario);
  EXPECT_EQ(write_to_node(node.c_str(), "0"), 0);
  EXPECT_EQ(write_to_node(node.c_str(), "1"), -1);
  EXPECT_EQ(driver().content(node), "0\n");
  EXPECT_EQ(write_to_node(node.c_str(), "1"), 0);
  EXPECT_EQ(driver().content(node), "1\n");
  std::vector<qvnsim::WriteRecord> writes = driver().writes(node);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].result, 1);
  EXPECT_EQ(writes[1].result, -EBUSY);
  EXPECT_EQ(writes[2].result, 1);
}

TEST_F(GpuTest, RunnerRunsTheCommandOnTheVirtualGpu) {
  boot();  // the runner's files go to this sandbox's /tmp
  auto [status, out] = shell(kRunner + " run -- cat /sys/class/drm/card1/qvn_dbdf");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "0000:04:00.0\n");
  std::tie(status, out) = shell(kRunner + " run -- sh -c 'exit 3'");
  EXPECT_EQ(status, 3);
  std::tie(status, out) = shell(kRunner + " run --plain -- cat /sys/class/drm/card0/qvn_dbdf");
  EXPECT_EQ(out, "0000:03:00.0\n");
}

TEST_F(GpuTest, RunnerTakesScenarioFiles) {
  boot();
  auto [status, out] = shell(kRunner + " scenario");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, qvnsim::Scenario::default_json());
  nlohmann::json doc = nlohmann::json::parse(out);
  doc["gpus"][0]["nodes"]["qvn_dbdf"] = "0000:0a:00.0";
  std::ofstream("/tmp/machine.json") << doc.dump();
  std::tie(status, out) =
      shell(kRunner + " run --scenario /tmp/machine.json -- cat /sys/class/drm/card0/qvn_dbdf");
  EXPECT_EQ(out, "0000:0a:00.0\n");
  std::ofstream("/tmp/broken.json") << R"({"files": {"/etc/x": "y"}})";
  std::tie(status, out) = shell(kRunner + " check /tmp/broken.json");
  EXPECT_EQ(status, 125);
  EXPECT_NE(out.find("qvnsim: \"/etc/x\" lies outside the driver's trees"), std::string::npos)
      << out;
}

TEST_F(GpuTest, RunnerGivesThePrivateTraceLogOnly) {
  boot();
  std::ofstream("/tmp/smi.log") << "outside\n";
  std::ofstream("/tmp/other") << "shared\n";
  auto [status, out] = shell(kRunner + " run -- sh -c 'test ! -e /tmp/smi.log && cat /tmp/other && echo inside > /tmp/smi.log'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "shared\n");  // the rest of /tmp stays reachable
  EXPECT_EQ(read_file("/tmp/smi.log"), "outside\n");
}

TEST_F(GpuTest, RunnerAsNormalUserWorksOrSaysWhatIsMissing) {
  SKIP_WITHOUT_SECOND_USER();
  boot();
  auto [status, out] = shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + kRunner +
                             " run -- cat /sys/class/drm/card0/qvn_dbdf");
  if (status == 0) {
    EXPECT_EQ(out, "0000:03:00.0\n");  // through a user namespace
  } else {
    EXPECT_EQ(status, 125);
    EXPECT_TRUE(out.find("/dev/fuse") != std::string::npos ||
                out.find("user namespace") != std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace qvntest
