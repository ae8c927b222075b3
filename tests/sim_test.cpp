// The virtual GPU itself: scenarios, the built-in machine, the runner.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  size_t n = 0;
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
                    "unknown per-process counter \"Bytes\""},
        BadScenario{"pci_unknown_key", R"({"pci": {"device": []}})", "pci.device: unknown key"},
        BadScenario{"pci_device_without_location", R"({"pci": {"devices": [{"device": 1}]}})",
                    "pci.devices[0]: a device needs its location"},
        BadScenario{"pci_upper_case_location",
                    R"({"pci": {"devices": [{"location": "0000:0A:00.0"}]}})",
                    "\"0000:0A:00.0\" is no DDDD:BB:DD.F"},
        BadScenario{"pci_second_device_at_a_location",
                    R"({"pci": {"devices": [{"location": "0000:03:00.0"},
                                             {"location": "0000:03:00.0"}]}})",
                    "pci.devices[1]: a second device at 0000:03:00.0"},
        BadScenario{
            "pci_unknown_board_field",
            R"({"pci": {"devices": [{"location": "0000:03:00.0", "board": {"speed": 1}}]}})",
            "pci.devices[0].board.speed: unknown key"},
        BadScenario{
            "pci_byte_too_large",
            R"({"pci": {"devices": [{"location": "0000:03:00.0", "board": {"designer": 256}}]}})",
            "pci.devices[0].board.designer: 256 is too large"},
        BadScenario{"pci_not_a_number",
                    R"({"pci": {"devices": [{"location": "0000:03:00.0", "vendor": "0xzz"}]}})",
                    "pci.devices[0].vendor: \"0xzz\" is not a number"},
        BadScenario{"pci_vbios_longer_than_its_field",
                    R"({"pci": {"devices": [{"location": "0000:03:00.0", "firmware":
                        {"vbios_version": "0123456789012345678901234567890123456789012345678901234567890123X"}}]}})",
                    "pci.devices[0].firmware.vbios_version: more than 64 bytes"},
        BadScenario{
            "pci_bar4_without_base",
            R"({"pci": {"devices": [{"location": "0000:03:00.0", "bar4": {"size": 4096}}]}})",
            "pci.devices[0].bar4: an object with a base"}),
    [](const ::testing::TestParamInfo<BadScenario>& info) { return std::string(info.param.name); });

TEST(ScenarioModel, DumpParsesBackToTheSameMachine) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kHwmon0 + "/pwm1").write_errno = EINVAL;
  qvnsim::PciDevice& gpu = scenario.pci.at("0000:04:00.0");
  gpu.probe_fails = true;
  gpu.bar4_size = 0x5a000;
  gpu.firmware.temperature = static_cast<uint32_t>(-5);
  gpu.board.memory_total = ~0ull;
  scenario.pci.add_gpu("0000:07:00.0").driver = "vfio-pci";
  scenario.at(kHwmon0 + "/temp1_ctrl_mode").write_errnos = {0, EIO};
  const std::string dumped = scenario.dump();
  EXPECT_EQ(qvnsim::Scenario::parse(dumped).dump(), dumped);
  scenario.pci.present = false;
  EXPECT_EQ(qvnsim::Scenario::parse(scenario.dump()).pci.present, false);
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
  // Both GPUs on the PCI bus where the driver says they are, with firmware
  // values that the library's tables know.
  for (const std::string& card : {kCard0, kCard1}) {
    std::string location = scenario.at(card + "/qvn_dbdf").content;
    location.pop_back();
    const qvnsim::PciDevice* gpu = scenario.pci.find(location);
    ASSERT_NE(gpu, nullptr) << location;
    EXPECT_EQ(gpu->vendor, 0x1fae);
    EXPECT_EQ(gpu->class_code, 0x030000u);
    EXPECT_GE(gpu->bar4_size, qvnsim::kCmcuWindowOffset + 440);
    const uint32_t codes[] = {83, 89, 96, 103, 115, 121, 140};
    EXPECT_NE(std::find(std::begin(codes), std::end(codes), gpu->board.voltage_code),
              std::end(codes));
    EXPECT_LT(gpu->board.frequency_index, 15u);
    EXPECT_EQ(gpu->board.frequency_index % 2, 1u) << "an entry in GHz, so a clock above 0";
    EXPECT_LT(gpu->board.ndf_index, 2u);
    EXPECT_LT(gpu->board.memory_clock_index, 5u);
    EXPECT_FALSE(gpu->firmware.vbios_version.empty());
    EXPECT_GT(gpu->cmcu.fan_speed, 0u);
  }
  int others = 0;
  for (const qvnsim::PciDevice& device : scenario.pci.devices) {
    others += device.vendor != 0x1fae || device.class_code != 0x030000;
  }
  EXPECT_GE(others, 2) << "devices the scan must pass over";
}

// What libpciaccess reads of a device, laid out as Linux does.
TEST_F(GpuTest, PciBusShowsEachDeviceAsSysfsDoes) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  qvnsim::PciDevice& gpu = scenario.pci.at("0000:03:00.0");
  gpu.firmware.vbios_version = std::string(64, 'V');  // fills its field, unterminated
  gpu.firmware.temperature = static_cast<uint32_t>(-5);
  boot(scenario);
  const std::string dir = "/sys/bus/pci/devices/0000:03:00.0";
  char target[256] = {};
  ASSERT_GT(readlink(dir.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../../devices/pci0000:00/0000:03:00.0");
  EXPECT_EQ(read_file(dir + "/vendor"), "0x1fae\n");
  EXPECT_EQ(read_file(dir + "/device"), "0x0a17\n");
  EXPECT_EQ(read_file(dir + "/class"), "0x030000\n");
  EXPECT_EQ(read_file(dir + "/revision"), "0x01\n");
  EXPECT_EQ(read_file(dir + "/subsystem_vendor"), "0x1fae\n");
  EXPECT_EQ(read_file(dir + "/subsystem_device"), "0x0001\n");

  const std::string config = read_file(dir + "/config");
  ASSERT_EQ(config.size(), 4096u);
  EXPECT_EQ(config.substr(0, 4), std::string("\xae\x1f\x17\x0a", 4));
  EXPECT_EQ(config.substr(8, 4), std::string("\x01\x00\x00\x03", 4));     // revision, class
  EXPECT_EQ(config.substr(0x20, 4), std::string("\x00\x00\x00\xe3", 4));  // BAR4

  const std::string resource = read_file(dir + "/resource");
  EXPECT_EQ(std::count(resource.begin(), resource.end(), '\n'), 13);
  EXPECT_EQ(resource.substr(4 * 57, 57),
            "0x00000000e3000000 0x00000000e37fffff 0x0000000000040200\n");

  const std::string bar = read_file(dir + "/resource4");
  ASSERT_EQ(bar.size(), 0x800000u);
  auto word = [&](size_t offset) {
    uint32_t value = 0;
    memcpy(&value, bar.data() + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(word(0x58000 + 1560), 7u);
  EXPECT_EQ(word(0x58000 + 1688), 0x01040066u);
  EXPECT_EQ(word(0x58000 + 1696), 96u);
  EXPECT_EQ(bar.substr(0x58000 + 1700, 2), std::string("\0\0", 2));
  uint64_t total = 0;
  memcpy(&total, bar.data() + 0x58000 + 2832, sizeof total);
  EXPECT_EQ(total, 17179869184u);
  EXPECT_EQ(bar.substr(0x59000 + 104, 64), std::string(64, 'V'));
  EXPECT_EQ(static_cast<int32_t>(word(0x59000 + 168)), -5);
  EXPECT_EQ(word(0x6ff000 + 252), 2400u);

  struct stat st = {};
  ASSERT_EQ(stat((dir + "/driver").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char bound[256] = {};
  ASSERT_GT(readlink((dir + "/driver").c_str(), bound, sizeof bound - 1), 0);
  EXPECT_STREQ(bound, "../../../bus/pci/drivers/qvngpu");
}

TEST_F(GpuTest, PciBusFaultsAsTheScenarioSays) {
  qvnsim::Scenario scenario;
  qvnsim::PciDevice& gpu = scenario.pci.add_gpu("0000:05:00.0");
  gpu.probe_fails = true;
  gpu.bar4_size = 0x59000 + 100;  // the firmware global window cut off
  gpu.firmware.temperature = 77;
  scenario.pci.add_gpu("0000:06:00.0").bar4_size = 0;
  boot(scenario);
  const std::string dir = "/sys/bus/pci/devices/0000:05:00.0";
  EXPECT_EQ(access((dir + "/vendor").c_str(), R_OK), 0);
  EXPECT_NE(access((dir + "/config").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/driver").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(dir + "/resource4").size(), 0x59000u + 100);
  EXPECT_EQ(read_file(dir + "/resource").substr(4 * 57, 57),
            "0x00000000e5000000 0x00000000e5059063 0x0000000000040200\n");
  EXPECT_NE(access("/sys/bus/pci/devices/0000:06:00.0/resource4", F_OK), 0);
  EXPECT_EQ(read_file("/sys/bus/pci/devices/0000:06:00.0/resource").substr(4 * 57, 57),
            "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");

  scenario.pci.present = false;
  boot(scenario);
  EXPECT_NE(access("/sys/bus/pci/devices", F_OK), 0);
}

// libpciaccess opens /proc/mtrr for writing when the PCI system starts.
TEST_F(GpuTest, MtrrIsMaskedInsideTheSandbox) {
  struct stat host = {};
  if (stat("/proc/mtrr", &host) != 0) GTEST_SKIP() << "this machine has no /proc/mtrr";
  boot();
  struct stat inside = {};
  ASSERT_EQ(stat("/proc/mtrr", &inside), 0);
  EXPECT_TRUE(S_ISCHR(inside.st_mode));
  EXPECT_EQ(inside.st_rdev, makedev(1, 3));  // /dev/null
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

// The fuzz targets give the driver a new answer for every input.
TEST_F(GpuTest, StatisticsAnswersChangeWhileTheMachineRuns) {
  boot();
  qvnml_init();
  qvnsim::Statistics answer;
  answer.gpu_words[0] = 7;  // bValid
  qvnsim::ProcessRecord caller;
  caller.caller = true;
  caller.counters[20] = 4242;  // MemoryUsageTotal
  answer.processes = {caller};
  driver().set_statistics(answer);
  qvnml_device_query_t query = {};
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  EXPECT_EQ(query.bValid, 7u);
  ASSERT_EQ(query.process_number, 1);
  EXPECT_EQ(query.processes[0].pid, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(query.processes[0].MemoryUsageTotal, 4242);

  answer.process_result = -EIO;
  driver().set_statistics(answer);
  EXPECT_EQ(qvnml_device_query(handle(0), &query), -1);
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
  std::tie(status, out) =
      shell(kRunner + " run --plain -- cat /sys/bus/pci/devices/0000:04:00.0/class");
  EXPECT_EQ(out, "0x030000\n");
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
