// Thermal, power and fan readings.
#include "gpu_test.h"

namespace qvntest {
namespace {

// Compares the fields, the silent console and the exact order of trace events for the first GPU's
// temperature record.
TEST_F(GpuTest, TemperatureRecordInReadOrderThenCriticalTraced) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  qvnml_temper_info_t temper;
  // The filler bytes make a field that the getter skips show up as garbage instead of a plausible
  // zero.
  memset(&temper, 0xa5, sizeof temper);
  std::string console =
      capture_stdout([&] { EXPECT_EQ(qvnml_device_get_temper_info(handle(0), &temper), 0); });
  EXPECT_EQ(console, "");
  EXPECT_EQ(temper.temp_ctrl_mode, 1);
  EXPECT_EQ(temper.temp_input, 45);
  EXPECT_EQ(temper.temp_highest, 71);
  EXPECT_EQ(temper.temp_min, 10);
  EXPECT_EQ(temper.temp_max, 85);
  EXPECT_EQ(temper.temp_crit, 95);
  EXPECT_EQ(temper.gddr_temp, 52);
  // The texts show the order: the current temperature before the mode.
  std::vector<Ev> want;
  // A read returns the text and its line end, so the expected length is one more than the text: 3
  // for "45", 2 for "1".
  for (const char* text : {"45", "1", "71", "10", "85", "95", "52"}) {
    std::vector<Ev> read = read_events(text, static_cast<int>(strlen(text)) + 1);
    want.insert(want.end(), read.begin(), read.end());
  }
  // The critical temperature is traced after the last read, so this event closes the list.
  want.push_back({kTemper, "qvnml_device_get_temper_info", "temp_crit is 95"});
  EXPECT_EQ(trace_events_since(from), want);
}

TEST_F(GpuTest, TemperatureWithoutGddrNodeAndBelowZero) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Without this node the getter still succeeds and gives 0 for gddr_temp. The 0xa5 filler below
  // proves that the 0 is stored, not left over.
  scenario.remove(kHwmon1 + "/qvn_gddr_temp");
  scenario.set(kHwmon1 + "/temp1_input", "-5");
  boot(scenario);
  qvnml_init();
  qvnml_temper_info_t temper;
  memset(&temper, 0xa5, sizeof temper);
  EXPECT_EQ(qvnml_device_get_temper_info(handle(1), &temper), QVNML_SUCCESS);
  EXPECT_EQ(temper.temp_input, -5);
  EXPECT_EQ(temper.temp_highest, 63);
  EXPECT_EQ(temper.temp_crit, 95);
  EXPECT_EQ(temper.gddr_temp, 0);
  EXPECT_EQ(trace_events().back(),
            (Ev{kTemper, "qvnml_device_get_temper_info", "temp_crit is 95"}));
}

// The expected list holds nothing but the reads of voltage, current and power in that order, so an
// event added by the getter itself would break the equality.
TEST_F(GpuTest, PowerRecordWithoutTraceOfItsOwn) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  qvnml_power_info_t power;
  memset(&power, 0xa5, sizeof power);
  EXPECT_EQ(qvnml_device_get_power_info(handle(0), &power), QVNML_SUCCESS);
  EXPECT_EQ(power.voltage, 840u);
  EXPECT_EQ(power.current, 24u);
  EXPECT_EQ(power.power, 85u);
  // "840" comes back as 4 bytes with its line end, the two-digit texts as 3.
  std::vector<Ev> want = read_events("840", 4);
  for (const char* text : {"24", "85"}) {
    std::vector<Ev> read = read_events(text, 3);
    want.insert(want.end(), read.begin(), read.end());
  }
  EXPECT_EQ(trace_events_since(from), want);
}

// A row pairs a getter with the node it has to read. The getters share one signature, so one test
// body serves them.
struct FanCase {
  const char* name;
  QVN_ROW_NAMED(FanCase)
  qvnml_return_t (*getter)(qvnml_device_t*, int32_t*);
  const char* node;
};

class FanGetter : public GpuTest, public ::testing::WithParamInterface<FanCase> {};

TEST_P(FanGetter, StoresTheNodesNumber) {
  const FanCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The unit after the number must be ignored: the getter stores 3210 from "3210 rpm", though the
  // whole text is read.
  scenario.set(kHwmon1 + "/" + c.node, "3210 rpm");
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  int32_t value = -7;
  EXPECT_EQ(c.getter(handle(1), &value), QVNML_SUCCESS);
  EXPECT_EQ(value, 3210);
  EXPECT_EQ(trace_events_since(from), read_events("3210 rpm", 9));
  EXPECT_EQ(driver().counts(kHwmon1 + "/" + c.node).opens, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FanGetter,
    ::testing::Values(FanCase{"speed", qvnml_device_get_fan_speed, "fan1_input"},
                      FanCase{"pwm", qvnml_device_get_fan_pwm, "pwm1"},
                      FanCase{"pwm_min", qvnml_device_get_pwm_min, "pwm1_min"},
                      FanCase{"pwm_max", qvnml_device_get_pwm_max, "pwm1_max"}),
    [](const auto& info) { return std::string(info.param.name); });

// Different values in the two nodes reveal swapped outputs, and the ordered event list fixes that
// the minimum is read before the maximum.
TEST_F(GpuTest, MinMaxFanSpeedReadsMinimumFirst) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set(kHwmon0 + "/fan1_min", "1000");
  scenario.set(kHwmon0 + "/fan1_max", "6000");
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  int32_t min = -1, max = -1;
  EXPECT_EQ(qvnml_device_get_min_max_fan_speed(handle(0), &min, &max), QVNML_SUCCESS);
  EXPECT_EQ(min, 1000);
  EXPECT_EQ(max, 6000);
  std::vector<Ev> want = read_events("1000", 5);
  std::vector<Ev> second = read_events("6000", 5);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(trace_events_since(from), want);
}

TEST_F(GpuTest, SensorsWithEveryNodeMissingGiveZeros) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The directory is removed and put back empty, so the GPU still has a hwmon directory but its
  // sensor files are missing.
  scenario.remove(kHwmon0);
  scenario.directory(kHwmon0);
  boot(scenario);
  qvnml_init();
  qvnml_device_t* device = handle(0);
  qvnml_temper_info_t temper;
  qvnml_power_info_t power;
  memset(&temper, 0xa5, sizeof temper);
  memset(&power, 0xa5, sizeof power);
  EXPECT_EQ(qvnml_device_get_temper_info(device, &temper), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_power_info(device, &power), QVNML_SUCCESS);
  qvnml_temper_info_t no_temper = {};
  qvnml_power_info_t no_power = {};
  // Comparing whole records checks the fields in one go: a missing node has to give 0 and success.
  EXPECT_EQ(memcmp(&temper, &no_temper, sizeof temper), 0);
  EXPECT_EQ(memcmp(&power, &no_power, sizeof power), 0);
  // Six outputs come from five calls, since the min/max getter fills two. They start at 9 so that
  // a skipped store differs from the expected 0.
  int32_t values[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(qvnml_device_get_fan_speed(device, &values[0]), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_min_max_fan_speed(device, &values[1], &values[2]), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_fan_pwm(device, &values[3]), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_pwm_min(device, &values[4]), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_pwm_max(device, &values[5]), QVNML_SUCCESS);
  for (int32_t value : values) EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace qvntest
