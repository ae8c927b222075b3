// The virtual GPU itself: scenarios, the built-in machine, the runner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Runs a shell command line and returns its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // The redirection is appended to the text and so binds to the last command on the line. The
  // callers here pass one command each, which puts qvnsim's error messages into the returned
  // output next to what the command prints.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A shell that did not exit by itself gives -1, the same value as a failed popen, so neither can
  // be mistaken for an exit status from 0 to 255.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The path is pasted unquoted into shell command lines and also handed to execv, which does not
// search PATH. It therefore has to be a real path without spaces or characters special to the
// shell.
const std::string kRunner = QVNSIM_RUNNER;

// One rejected scenario: parsing `json` has to fail with an error whose text contains `message`.
// `name` becomes part of the test's name, so it must be unique among the rows and made of letters,
// digits and underscores.
struct BadScenario {
  const char* name;
  QVN_ROW_NAMED(BadScenario)
  std::string json;
  std::string message;  // part of the error text
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

// Only a std::runtime_error counts as a rejection; an exception of another kind escapes the catch
// and fails the test. ADD_FAILURE does not throw, so an accepted scenario is reported without
// entering the handler.
TEST_P(ScenarioErrors, NameTheFaultyEntry) {
  try {
    qvnsim::Scenario::parse(GetParam().json);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Each row holds one fault, so the message can only come from that entry. Limits are probed just
// past their edge: 256 for a board byte, or 64 digits and an X for a field of 64 bytes. For the
// pci section the expected texts carry the path to the entry, index included, such as
// pci.devices[1] for the second of two devices at one location.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrors,
    ::testing::Values(
        BadScenario{"not_json", "{", "not valid JSON"},
        BadScenario{"number_beyond_json", R"({"statistics": {"gpu": {"bValid": 1e99999}}})",
                    "not valid JSON"},
        BadScenario{"mode_not_octal", R"({"files": {"/dev/dri/card0": {"mode": "rw"}}})",
                    "a mode is an octal text"},
        BadScenario{"fraction_beyond_the_count",
                    R"({"files": {"/dev/dri/card0": {"delay_ms": 1e30}}})", "is no whole number"},
        BadScenario{"negative_word", R"({"statistics": {"gpu": {"bValid": -1}}})",
                    "is no whole number from 0"},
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
        BadScenario{"process_name_longer_than_the_kernel_keeps",
                    R"({"statistics": {"processes": [{"pid": 7, "name": "a-name-of-16-byte"}]}})",
                    "a name of 1 to 15 bytes"},
        BadScenario{"process_name_for_the_caller",
                    R"({"statistics": {"processes": [{"pid": "caller", "name": "x"}]}})",
                    "a name of 1 to 15 bytes, for a pid other than \"caller\""},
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

// Gives the default machine values that are easy to lose in JSON, then requires dump, parse and
// dump again to produce the same text. Two texts are compared, not two scenarios, so the searches
// before the comparison show that the error number and the process name reached the text at all.
TEST(ScenarioModel, DumpParsesBackToTheSameMachine) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kHwmon0 + "/pwm1").write_errno = EINVAL;
  qvnsim::PciDevice& gpu = scenario.pci.at("0000:04:00.0");
  gpu.probe_fails = true;
  gpu.bar4_size = 0x5a000;
  // Stored as 4294967291, the unsigned form of -5, so the round trip must keep the whole 32-bit
  // pattern.
  gpu.firmware.temperature = static_cast<uint32_t>(-5);
  // The largest 64-bit value, 18446744073709551615, comes back changed if it passes through a
  // double or a signed integer on the way.
  gpu.board.memory_total = ~0ull;
  scenario.pci.add_gpu("0000:07:00.0").driver = "vfio-pci";
  scenario.at(kHwmon0 + "/temp1_ctrl_mode").write_errnos = {0, EIO};
  // An error without a name in the table is written as its number.
  scenario.at(kHwmon0 + "/temp1_max").read_errno = ENOEXEC;
  qvnsim::ProcessRecord named;
  named.pid = 4242;
  named.name = "trainer";
  scenario.statistics.processes.push_back(named);
  const std::string dumped = scenario.dump();
  EXPECT_NE(dumped.find("\"read_error\": " + std::to_string(ENOEXEC)), std::string::npos);
  EXPECT_NE(dumped.find("\"name\": \"trainer\""), std::string::npos);
  EXPECT_EQ(qvnsim::Scenario::parse(dumped).dump(), dumped);
  // Switched off last, because the comparison above needs a machine whose PCI bus is there.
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
    for (const char* node : {"qvn_gddr_phys_freq_mhz",
                             "qvn_gfx_freq_mhz",
                             "qvn_acpu_freq_mhz",
                             "qvn_cmcu_freq_mhz",
                             "qvn_ndf_freq_mhz",
                             "qvn_gpu_core",
                             "qvn_vbios",
                             "qvn_chip_id",
                             "qvn_fw_ver",
                             "qvn_gddr_count",
                             "qvn_gpu_primary_id",
                             "qvn_gpu_primary_core_id",
                             "qvn_asci_type",
                             "qvn_pcie_mmbar_type",
                             "qvn_pcie_event",
                             "qvn_gddr_temp",
                             "in0_input",
                             "curr1_input",
                             "power1_average",
                             "power1_cap",
                             "power1_cap_max",
                             "temp1_input",
                             "temp1_highest",
                             "temp1_ctrl_mode",
                             "temp1_min",
                             "temp1_max",
                             "temp1_crit",
                             "fan1_input",
                             "fan1_min",
                             "fan1_max",
                             "pwm1",
                             "pwm1_min",
                             "pwm1_max"}) {
      EXPECT_NE(scenario.find(hwmon + "/" + node), nullptr) << hwmon << "/" << node;
    }
    // Node contents end in a newline; stoll stops there and throws if the text does not begin with
    // a number, so a malformed node fails the test as well.
    auto value = [&](const char* node) {
      return std::stoll(scenario.at(hwmon + "/" + node).content);
    };
    // Zero is also a multiple of 50000000, so the lower bound that follows is needed to rule out a
    // stopped clock. Together the three checks allow 50000000, 100000000 and so on up to
    // 1500000000.
    EXPECT_EQ(value("qvn_gfx_freq_mhz") % 50000000, 0);
    EXPECT_GE(value("qvn_gfx_freq_mhz"), 50000000);
    EXPECT_LE(value("qvn_gfx_freq_mhz"), 1500000000);
    EXPECT_GE(value("power1_cap"), 1);
    EXPECT_LE(value("power1_cap"), 19999);
    EXPECT_GT(value("power1_cap_max"), value("power1_cap"));  // the GPU's own limit
    EXPECT_LE(value("power1_cap_max"), 19999);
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
    // The node reads "0000:03:00.0\n", while devices on the bus are looked up by the bare
    // location, so the newline has to go first.
    location.pop_back();
    const qvnsim::PciDevice* gpu = scenario.pci.find(location);
    // Fatal, because the checks below dereference the pointer.
    ASSERT_NE(gpu, nullptr) << location;
    EXPECT_EQ(gpu->vendor, 0x1fae);
    EXPECT_EQ(gpu->class_code, 0x030000u);
    // BAR4 has to reach 440 bytes into the window at kCmcuWindowOffset. A smaller size would cut
    // resource4 off before that point, as the test of bus faults does on purpose with another
    // window.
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
    // Differing in either vendor or class is enough to count: another maker's display device and a
    // non-display function of this maker are both devices that are not GPUs to the scan.
    others += device.vendor != 0x1fae || device.class_code != 0x030000;
  }
  EXPECT_GE(others, 2) << "devices the scan must pass over";
}

// What libpciaccess reads of a device, laid out as Linux does.
TEST_F(GpuTest, PciBusShowsEachDeviceAsSysfsDoes) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  qvnsim::PciDevice& gpu = scenario.pci.at("0000:03:00.0");
  // 64 bytes is the longest version the parser accepts; the row with 65 is refused. With no room
  // left for a terminating zero, the check further down sees whether the text stays inside its
  // field.
  gpu.firmware.vbios_version = std::string(64, 'V');  // fills its field, unterminated
  gpu.firmware.temperature = static_cast<uint32_t>(-5);
  boot(scenario);
  const std::string dir = "/sys/bus/pci/devices/0000:03:00.0";
  char target[256] = {};
  // readlink adds no terminating zero. The buffer starts zeroed and its last byte is withheld from
  // the call, so the string comparison finds an end.
  ASSERT_GT(readlink(dir.c_str(), target, sizeof target - 1), 0);
  // The target is relative to /sys/bus/pci/devices, so three steps up lead to /sys and the link
  // resolves to /sys/devices/pci0000:00/0000:03:00.0.
  EXPECT_STREQ(target, "../../../devices/pci0000:00/0000:03:00.0");
  EXPECT_EQ(read_file(dir + "/vendor"), "0x1fae\n");
  EXPECT_EQ(read_file(dir + "/device"), "0x0a17\n");
  EXPECT_EQ(read_file(dir + "/class"), "0x030000\n");
  EXPECT_EQ(read_file(dir + "/revision"), "0x01\n");
  EXPECT_EQ(read_file(dir + "/subsystem_vendor"), "0x1fae\n");
  EXPECT_EQ(read_file(dir + "/subsystem_device"), "0x0001\n");

  const std::string config = read_file(dir + "/config");
  ASSERT_EQ(config.size(), 4096u);
  // Configuration space is little-endian: vendor 0x1fae is stored as ae 1f and device 0x0a17 as 17
  // 0a. The explicit length matters in the comparisons below, where the expected bytes contain
  // zeros that would otherwise end the string early.
  EXPECT_EQ(config.substr(0, 4), std::string("\xae\x1f\x17\x0a", 4));
  EXPECT_EQ(config.substr(8, 4), std::string("\x01\x00\x00\x03", 4));     // revision, class
  // The base registers start at 0x10 and take 4 bytes each, so BAR4 sits at 0x10 + 4 * 4 = 0x20.
  // Its bytes read as 0xe3000000, the start address that the resource file must show too.
  EXPECT_EQ(config.substr(0x20, 4), std::string("\x00\x00\x00\xe3", 4));  // BAR4

  const std::string resource = read_file(dir + "/resource");
  EXPECT_EQ(std::count(resource.begin(), resource.end(), '\n'), 13);
  // A line is 57 bytes: three fields of 18 characters, two spaces and the newline. BAR4 is
  // therefore at offset 4 * 57 = 228. The end address is inclusive: 0xe3000000 + 0x800000 - 1 =
  // 0xe37fffff.
  EXPECT_EQ(resource.substr(4 * 57, 57),
            "0x00000000e3000000 0x00000000e37fffff 0x0000000000040200\n");

  const std::string bar = read_file(dir + "/resource4");
  // Fatal, because `word` copies from the offset it is given without a bounds check. The highest
  // one used, 0x6ff000 + 252, lies inside these 8 MiB.
  ASSERT_EQ(bar.size(), 0x800000u);
  auto word = [&](size_t offset) {
    uint32_t value = 0;
    // memcpy avoids an unaligned access into the byte string. The value is taken in the host's
    // byte order, so the expected numbers hold on a little-endian machine.
    memcpy(&value, bar.data() + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(word(0x58000 + 1560), 7u);
  EXPECT_EQ(word(0x58000 + 1688), 0x01040066u);
  EXPECT_EQ(word(0x58000 + 1696), 96u);
  EXPECT_EQ(bar.substr(0x58000 + 1700, 2), std::string("\0\0", 2));
  uint64_t total = 0;
  memcpy(&total, bar.data() + 0x58000 + 2832, sizeof total);
  // 16 GiB, a value that needs more than 32 bits, hence the separate 8-byte copy instead of
  // `word`.
  EXPECT_EQ(total, 17179869184u);
  // The field runs from 104 up to 168, exactly where the temperature word begins. A terminating
  // zero written after the 64 bytes would land in that word, which the next check reads.
  EXPECT_EQ(bar.substr(0x59000 + 104, 64), std::string(64, 'V'));
  EXPECT_EQ(static_cast<int32_t>(word(0x59000 + 168)), -5);
  EXPECT_EQ(word(0x6ff000 + 252), 2400u);

  struct stat st = {};
  // stat follows the link, so this proves that the driver's directory exists; readlink below then
  // checks the text of the link itself.
  ASSERT_EQ(stat((dir + "/driver").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char bound[256] = {};
  ASSERT_GT(readlink((dir + "/driver").c_str(), bound, sizeof bound - 1), 0);
  EXPECT_STREQ(bound, "../../../bus/pci/drivers/qvngpu");
}

TEST_F(GpuTest, PciBusFaultsAsTheScenarioSays) {
  qvnsim::Scenario scenario;
  qvnsim::PciDevice& gpu = scenario.pci.add_gpu("0000:05:00.0");
  // With a failed probe the device stays on the bus and its vendor is readable, but config and the
  // driver link are missing. The BAR is still served.
  gpu.probe_fails = true;
  // The size is 0x59064 bytes, which makes the inclusive end address 0xe5059063 in the resource
  // line. It stops 4 bytes short of the version text, which the test above finds at 0x59000 + 104.
  gpu.bar4_size = 0x59000 + 100;  // the firmware global window cut off
  gpu.firmware.temperature = 77;
  // A size of 0 means the GPU has no BAR4: there is no resource4 file, and its line in resource is
  // all zeros although the line itself remains. Everything set through `gpu` is written before
  // this add, so nothing depends on the reference outliving it.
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
  // Looked up before boot, because afterwards the same path shows the sandbox's replacement.
  // Without a file on the host there is nothing to mask, and the test is skipped.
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
  // The raw string is split only to insert the node's path as a key. The entries of write_errors
  // answer the stores in order: 0 takes the first, EBUSY refuses the second, and once the list is
  // used up the third is taken again.
  qvnsim::Scenario scenario = qvnsim::Scenario::parse(R"({"files": {")" + node +
                                                      R"(": {"value": "1", "mode": "0644",
                                                              "write_errors": [0, "EBUSY"]}}})");
  boot(scenario);
  EXPECT_EQ(write_to_node(node.c_str(), "0"), 0);
  EXPECT_EQ(write_to_node(node.c_str(), "1"), -1);
  // A refused store must leave the earlier value standing.
  EXPECT_EQ(driver().content(node), "0\n");
  EXPECT_EQ(write_to_node(node.c_str(), "1"), 0);
  EXPECT_EQ(driver().content(node), "1\n");
  std::vector<qvnsim::WriteRecord> writes = driver().writes(node);
  // Refused stores are recorded too. A result is the number of bytes taken, 1 for a single digit,
  // or the negated error number.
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
  // Marks the record as belonging to whichever process asks, so the pid is filled in from the
  // request; the test therefore expects its own pid below.
  caller.caller = true;
  caller.counters[20] = 4242;  // MemoryUsageTotal
  answer.processes = {caller};
  // The library is initialised once and the answer replaced twice, so each query has to reach the
  // driver again rather than repeat what an earlier one returned.
  driver().set_statistics(answer);
  qvnml_device_query_t query = {};
  ASSERT_EQ(qvnml_device_query(handle(0), &query), 0);
  EXPECT_EQ(query.bValid, 7u);
  ASSERT_EQ(query.process_number, 1);
  EXPECT_EQ(query.processes[0].pid, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(query.processes[0].MemoryUsageTotal, 4242);

  // The GPU words and the process list stay valid; only the request for processes fails. That
  // alone must make the whole query return -1.
  answer.process_result = -EIO;
  driver().set_statistics(answer);
  EXPECT_EQ(qvnml_device_query(handle(0), &query), -1);
}

TEST_F(GpuTest, RunnerRunsTheCommandOnTheVirtualGpu) {
  boot();  // the runner's files go to this sandbox's /tmp
  // The same nodes are read with and without --plain, because both ways of running have to show
  // the command the same machine.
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
  // The printed scenario must equal the built-in text byte for byte, so users can take it as a
  // starting point, which the next lines do by changing one node and passing the file back.
  EXPECT_EQ(out, qvnsim::Scenario::default_json());
  nlohmann::json doc = nlohmann::json::parse(out);
  doc["gpus"][0]["nodes"]["qvn_dbdf"] = "0000:0a:00.0";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the runner opens it.
  std::ofstream("/tmp/machine.json") << doc.dump();
  std::tie(status, out) =
      shell(kRunner + " run --scenario /tmp/machine.json -- cat /sys/class/drm/card0/qvn_dbdf");
  EXPECT_EQ(out, "0000:0a:00.0\n");
  std::ofstream("/tmp/broken.json") << R"({"files": {"/etc/x": "y"}})";
  std::tie(status, out) = shell(kRunner + " check /tmp/broken.json");
  // 125 is the status qvnsim uses for its own failures, here and in the tests below, which sets
  // them apart from the small statuses passed on from a command.
  EXPECT_EQ(status, 125);
  EXPECT_NE(out.find("qvnsim: \"/etc/x\" lies outside the driver's trees"), std::string::npos)
      << out;
}

TEST_F(GpuTest, RunnerGivesThePrivateTraceLogOnly) {
  boot();
  std::ofstream("/tmp/smi.log") << "outside\n";
  std::ofstream("/tmp/other") << "shared\n";
  // The steps are joined by &&, so status 0 shows that the outer log was hidden, the other file
  // readable and the private log writable. The final read outside confirms that the command's
  // write did not reach the outer log.
  auto [status, out] = shell(
      kRunner +
      " run -- sh -c 'test ! -e /tmp/smi.log && cat /tmp/other && echo inside > /tmp/smi.log'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "shared\n");  // the rest of /tmp stays reachable
  EXPECT_EQ(read_file("/tmp/smi.log"), "outside\n");
}

TEST_F(GpuTest, RunnerAsNormalUserWorksOrSaysWhatIsMissing) {
  SKIP_WITHOUT_SECOND_USER();
  boot();
  // The runner is started with an unprivileged user and group and no supplementary groups. Whether
  // that can work depends on the host, so two outcomes pass: the right output, or status 125 with
  // a message naming the missing facility.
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

// qvnsim started with `arguments` (the command after "--" included), its
// standard output a pipe, once the command has printed its first line.
struct RunningRunner {
  // The defaults describe a runner that did not start, and `first_line` is then empty. Callers
  // must check that line before they signal, since kill with a pid of -1 addresses all processes
  // the caller may signal.
  pid_t pid = -1;
  int output = -1;
  std::string first_line;
};

RunningRunner start_runner(const std::vector<std::string>& arguments) {
  int ends[2];
  // Both ends close at exec, so the runner and its command do not inherit stray copies. The
  // duplicate that dup2 places on standard output does not carry the flag and stays open.
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  RunningRunner runner;
  runner.pid = fork();
  if (runner.pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(kRunner.c_str())};
    for (const std::string& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers or flushing the
    // stdio buffers that the child copied from the test program.
    _exit(127);
  }
  // Without this the parent would itself hold a write end, and the read loop below would hang
  // instead of seeing the end of the pipe when the runner dies before printing a line.
  close(ends[1]);
  runner.output = ends[0];
  char c = 0;
  while (read(runner.output, &c, 1) == 1 && c != '\n') runner.first_line += c;
  return runner;
}

// Its exit status once it has ended (-1 when it did not end by itself).
int wait_for(RunningRunner& runner) {
  int status = 0;
  // Nothing reads the pipe while this waits, so a command may print only a little after its first
  // line; one that filled the pipe would block and the wait would not return. Closing the pipe
  // afterwards spares a late writer a SIGPIPE.
  waitpid(runner.pid, &status, 0);
  close(runner.output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

struct SignalCase {
  const char* name;
  QVN_ROW_NAMED(SignalCase)
  int signal;
};

// GpuTest already brings in the test base class, so the parameter comes from WithParamInterface;
// TestWithParam would add that base a second time.
class RunnerSignals : public GpuTest, public ::testing::WithParamInterface<SignalCase> {};

// The signal reaches the command, and qvnsim's status is the command's.
TEST_P(RunnerSignals, EndTheCommandWithItsOwnStatus) {
  boot();
  // "ready" is printed after the trap is set, so the signal cannot arrive too early. The shell
  // runs a trap only between foreground commands, and the short sleep keeps that delay to about 20
  // ms. Status 7 comes only from the trap, unlike the 128 + signal of an unhandled death.
  RunningRunner runner =
      start_runner({"run", "--", "sh", "-c",
                    "trap 'exit 7' TERM INT HUP; echo ready; while :; do sleep 0.02; done"});
  ASSERT_EQ(runner.first_line, "ready");
  kill(runner.pid, GetParam().signal);
  EXPECT_EQ(wait_for(runner), 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerSignals,
                         ::testing::Values(SignalCase{"term", SIGTERM}, SignalCase{"int", SIGINT},
                                           SignalCase{"hup", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GpuTest, RunnerKillsACommandThatOutlastsTheGracePeriod) {
  boot();
  RunningRunner runner = start_runner({"run", "--grace", "0.2", "--", "sh", "-c",
                                       "trap '' TERM; echo ready; while :; do sleep 0.02; done"});
  ASSERT_EQ(runner.first_line, "ready");
  // Taken before the signal is sent, so the measured time includes the full grace period of 0.2 s
  // and cannot come out shorter than 200 ms if the runner keeps to it.
  const auto start = std::chrono::steady_clock::now();
  kill(runner.pid, SIGTERM);
  // The command ignores SIGTERM, so only SIGKILL ends it, reported in the shell's manner as 128 +
  // 9 = 137.
  EXPECT_EQ(wait_for(runner), 128 + SIGKILL);
  EXPECT_GE(since(start), std::chrono::milliseconds(200));
}

// What the command leaves running is ended with it: a process that ends on
// SIGTERM, one that ignores it, and one that holds a listening port.
TEST_F(GpuTest, RunnerLeavesNoProcessBehind) {
  boot();
  // Prints two pids and a port. An ignored SIGTERM stays ignored across exec, so the second sleep
  // keeps both the printed pid and its immunity. Binding to port 0 lets the kernel choose a free
  // port; the rename publishes the number in one step, so the waiting loop, which gives up after
  // about 10 s, cannot see a half-written file.
  std::ofstream("/tmp/leave_behind.sh") << R"(
sleep 30 & echo $!
(trap "" TERM; exec sleep 31) & echo $!
python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open("/tmp/port.part", "w").write(str(s.getsockname()[1]))
__import__("os").rename("/tmp/port.part", "/tmp/port")
time.sleep(30)' &
for i in $(seq 1000); do [ -e /tmp/port ] && break; sleep 0.01; done
cat /tmp/port
)";
  auto [status, out] = shell(kRunner + " run --grace 0.2 -- sh /tmp/leave_behind.sh");
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  pid_t sleeper = 0, stubborn = 0;
  int port = 0;
  lines >> sleeper >> stubborn >> port;
  // The pids must be positive before they are used: kill with pid 0 would probe the test's own
  // process group and succeed.
  ASSERT_GT(sleeper, 0) << out;
  ASSERT_GT(stubborn, 0) << out;
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie still
  // counts as existing, so the processes must have been reaped as well as ended.
  EXPECT_NE(kill(sleeper, 0), 0);
  EXPECT_NE(kill(stubborn, 0), 0);
  ASSERT_GT(port, 0) << out;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection attempt succeeds only while something listens on the port, so failure shows that
  // the listener is gone.
  EXPECT_NE(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0)
      << "the port is still held";
  close(fd);
}

// A reader left waiting on a hung node when the command ends is ended
// with the rest, and qvnsim ends at once.
TEST_F(GpuTest, RunnerEndsPromptlyWithAReaderOfAHungNode) {
  boot();
  // The delay is one hour, so the reader cannot finish by itself within the test.
  std::ofstream("/tmp/hung.json") << R"({"gpus": [{"card": 0, "hwmon": 2, "hwmon_nodes": {
      "fan1_input": {"value": "2400", "delay_ms": 3600000}}}]})";
  const auto start = std::chrono::steady_clock::now();
  // The short sleep gives the background cat time to start its read before the command ends. cat
  // also inherits the output pipe, and `shell` reads until its last writer closes, so a surviving
  // reader would hold up this call and break the 3 s limit.
  auto [status, out] =
      shell(kRunner +
            " run --scenario /tmp/hung.json -- sh -c '"
            "cat /sys/class/drm/card0/device/hwmon/hwmon2/fan1_input & sleep 0.1'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_LT(since(start), std::chrono::seconds(3));
}

TEST_F(GpuTest, RunnerEndsTheCommandWhenTheDriverModelDies) {
  boot();
  const auto start = std::chrono::steady_clock::now();
  // The single quotes leave the expansions to the inner shell, whose parent is qvnsim. It kills
  // each child of qvnsim except itself, which takes down the driver model, and then sleeps for 30
  // s.
  auto [status, out] = shell(kRunner +
                             " run -- sh -c 'for p in $(pgrep -P $PPID); do "
                             "[ $p != $$ ] && kill -9 $p; done; sleep 30'");
  EXPECT_EQ(status, 125);
  EXPECT_EQ(out,
            "qvnsim: the driver model ended while the command ran (killed by signal 9); the "
            "command was ended\n");
  // Well below the command's 30 s sleep, so passing means that the command was cut short rather
  // than left to finish.
  EXPECT_LT(since(start), std::chrono::seconds(10));
}

}  // namespace
}  // namespace qvntest
