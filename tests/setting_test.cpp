// The clock, power cap, voltage and fan setters and the temperature setter,
// on the paths that take no wait (the waits are tested in setting_wait_test).
#include "gpu_test.h"

namespace qvntest {
namespace {

using Setter = qvnml_return_t (*)(qvnml_device_t*, const char*);

struct SetterInfo {
  Setter set;
  const char* node;  // in card0's hwmon directory
  const char* failure_line;
};

const SetterInfo kGfx = {qvnml_device_set_gfx_clock, "qvn_gfx_freq_mhz", "set gfx clock failed"};
const SetterInfo kCap = {qvnml_device_set_power_warn, "power1_cap", "set power cap1 failed"};
const SetterInfo kVolt = {qvnml_device_set_power_volt, "in0_input", "set power volt failed"};
const SetterInfo kFan = {qvnml_device_set_fan_pwm1, "pwm1", "set fan speed failed"};

enum class NodeState { kTakes, kRefuses, kMissing };

struct SetCase {
  const char* name;
  QVN_ROW_NAMED(SetCase)
  const SetterInfo* setter;
  std::string text;
  qvnml_return_t status;
  bool written;  // the text reaches the node
  std::string console;
  std::vector<std::string> traced;  // the graphics clock setter's own events
  NodeState node = NodeState::kTakes;
};

class Setting : public GpuTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Setting, RangeCheckedTextWrittenUnchanged) {
  const SetCase& c = GetParam();
  const std::string path = kHwmon0 + "/" + c.setter->node;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  if (c.node == NodeState::kRefuses) scenario.at(path).write_errno = EINVAL;
  if (c.node == NodeState::kMissing) scenario.remove(path);
  boot(scenario);
  qvnml_init();
  const std::string before = driver().content(path);
  size_t from = trace_events().size();
  int32_t rc = 0;
  std::string console = capture_stdout([&] { rc = c.setter->set(handle(0), c.text.c_str()); });

  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(console, c.console);
  std::vector<qvnsim::WriteRecord> writes = driver().writes(path);
  bool attempted = c.written || c.node != NodeState::kTakes;
  ASSERT_EQ(writes.size(), attempted && c.node != NodeState::kMissing ? 1u : 0u);
  if (!writes.empty()) {
    EXPECT_EQ(writes[0].data, c.text);
  }
  EXPECT_EQ(driver().content(path), c.written ? c.text + "\n" : before);

  std::vector<Ev> want;
  for (const std::string& message : c.traced) {
    want.push_back({kClock, "qvnml_device_set_gfx_clock", message});
  }
  std::vector<Ev> writer;
  if (c.node == NodeState::kMissing) {
    writer = {{kUtils, "write_to_node", "open error"},
              {kUtils, "write_to_node", "-1, No such file or directory, " + path}};
  } else if (attempted) {
    writer = write_events(path, c.text, c.node == NodeState::kRefuses ? EINVAL : 0);
  }
  want.insert(want.end(), writer.begin(), writer.end());
  EXPECT_EQ(trace_events_since(from), want);
}

const std::string kVoltWarning = "Warning: You can set voltage between 760 and 880 mv";
const std::string kGfxFailed = "set gfx clock failed\n";
constexpr NodeState kRefuses = NodeState::kRefuses;
constexpr NodeState kMissing = NodeState::kMissing;

// One case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    GfxClock, Setting,
    ::testing::Values(
        SetCase{"step_written", &kGfx, "100000000", 0, true, "",
                {"gfx is 100000000", "gfx_clock is 100000000"}},
        SetCase{"lowest_written", &kGfx, "50000000", 0, true, "",
                {"gfx is 50000000", "gfx_clock is 50000000"}},
        SetCase{"highest_written", &kGfx, "1500000000", 0, true, "",
                {"gfx is 1500000000", "gfx_clock is 1500000000"}},
        SetCase{"trailing_blank_kept", &kGfx, "100000000 ", 0, true, "",
                {"gfx is 100000000", "gfx_clock is 100000000 "}},
        SetCase{"between_steps", &kGfx, "125000000", 0, false, "", {"gfx is 125000000"}},
        SetCase{"zero", &kGfx, "0", 0, false, "", {"gfx is 0"}},
        SetCase{"above_range", &kGfx, "1550000000", 0, false, "", {"gfx is 1550000000"}},
        SetCase{"just_above_range", &kGfx, "1500000001", 0, false, "", {"gfx is 1500000001"}},
        SetCase{"negative_step", &kGfx, "-50000000", 0, false, "", {"gfx is -50000000"}},
        SetCase{"not_a_number", &kGfx, "fast", 0, false, "", {"gfx is 0"}},
        SetCase{"refused", &kGfx, "200000000", -1, false, kGfxFailed,
                {"gfx is 200000000", "gfx_clock is 200000000"}, kRefuses},
        SetCase{"missing_node", &kGfx, "200000000", -1, false, kGfxFailed,
                {"gfx is 200000000", "gfx_clock is 200000000"}, kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PowerCap, Setting,
    ::testing::Values(
        SetCase{"highest_written", &kCap, "19999", 0, true, "", {}},
        SetCase{"lowest_written", &kCap, "1", 0, true, "", {}},
        SetCase{"above_range", &kCap, "20000", 0, false, "", {}},
        SetCase{"zero", &kCap, "0", 0, false, "", {}},
        SetCase{"refused", &kCap, "200", -1, false, "set power cap1 failed\n", {}, kRefuses}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Voltage, Setting,
    ::testing::Values(
        SetCase{"lower_end_refused", &kVolt, "760", -1, false, kVoltWarning, {}},
        SetCase{"upper_end_refused", &kVolt, "880", -1, false, kVoltWarning, {}},
        SetCase{"not_a_number", &kVolt, "high", -1, false, kVoltWarning, {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FanPwm, Setting,
    ::testing::Values(
        SetCase{"lowest_written", &kFan, "1950", 0, true, "", {}},
        SetCase{"highest_written", &kFan, "5998", 0, true, "", {}},
        SetCase{"below_range", &kFan, "1949", 0, false, "", {}},
        SetCase{"above_range", &kFan, "5999", 0, false, "", {}},
        SetCase{"missing_node", &kFan, "3000", -1, false, "set fan speed failed\n", {}, kMissing}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(GpuTest, SettingsShowInTheNextReadings) {
  boot();
  qvnml_init();
  qvnml_device_t* device = handle(1);
  ASSERT_EQ(qvnml_device_set_gfx_clock(device, "1200000000"), QVNML_SUCCESS);
  qvnml_clock_info_t clock = {};
  qvnml_device_get_clock(device, &clock);
  EXPECT_EQ(clock.gfx_freq, 1200000000u);
  ASSERT_EQ(qvnml_device_set_fan_pwm1(device, "3000"), QVNML_SUCCESS);
  int32_t pwm = 0;
  qvnml_device_get_fan_pwm(device, &pwm);
  EXPECT_EQ(pwm, 3000);
  // Only the second GPU's nodes were written.
  EXPECT_EQ(driver().counts(kHwmon0 + "/qvn_gfx_freq_mhz").writes, 0);
  EXPECT_EQ(driver().counts(kHwmon0 + "/pwm1").writes, 0);
}

const char* const kSettingNodes[] = {"qvn_gfx_freq_mhz", "power1_cap", "in0_input", "pwm1",
                                     "temp1_ctrl_mode",  "temp1_min",  "temp1_max", "temp1_crit"};

TEST_F(GpuTest, UnprivilegedSettersAreRefusedUntouched) {
  SKIP_WITHOUT_SECOND_USER();
  boot();
  qvnml_init();
  qvnml_device_t* device = handle(0);
  size_t from = trace_events().size();
  for (const SetterInfo* setter : {&kGfx, &kCap, &kVolt, &kFan}) {
    ChildOutcome outcome = as_unprivileged([&] { return setter->set(device, "800"); });
    EXPECT_EQ(outcome.result, QVNML_ERROR_NO_PERMISSION) << setter->node;
    EXPECT_EQ(outcome.out, std::string("Permission denied!\n") + setter->failure_line + "\n");
  }
  // The same lines for every type code of the temperature setter.
  for (uint32_t type : {0u, 1u, 2u, 3u, 9u}) {
    ChildOutcome outcome = as_unprivileged([&] {
      qvnml_temper_set_t set = {"1", "12", "80", "90"};
      return qvnml_device_set_temper_info(device, &set, type);
    });
    EXPECT_EQ(outcome.result, QVNML_ERROR_NO_PERMISSION) << type;
    EXPECT_EQ(outcome.out, "Permission denied!\nset temper crit failed\n") << type;
  }
  for (const char* node : kSettingNodes) EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, 0);
  EXPECT_TRUE(trace_events_since(from).empty());
}

const char kSetTemper[] = "qvnml_device_set_temper_info";
const std::string kCtrlMode = kHwmon0 + "/temp1_ctrl_mode";

TEST_F(GpuTest, ControlModeAloneWrittenWithoutWaitOrMessage) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kHwmon1 + "/temp1_ctrl_mode").write_errno = EIO;
  boot(scenario);
  qvnml_init();
  qvnml_temper_set_t set = {"0", "12", "80", "90"};
  size_t from = trace_events().size();
  int32_t rc = -2;
  std::string console =
      capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(0), &set, 0); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_EQ(console, "");
  std::vector<Ev> want = {{kTemper, kSetTemper, "temp_crit is 90, tem_type is 0"}};
  for (const Ev& ev : write_events(kCtrlMode, "0")) want.push_back(ev);
  EXPECT_EQ(trace_events_since(from), want);
  qvnml_temper_info_t temper = {};
  qvnml_device_get_temper_info(handle(0), &temper);
  EXPECT_EQ(temper.temp_ctrl_mode, 0);

  // A refused write is not reported.
  console = capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(1), &set, 0); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_EQ(console, "");
  ASSERT_EQ(driver().writes(kHwmon1 + "/temp1_ctrl_mode").size(), 1u);
  EXPECT_EQ(driver().writes(kHwmon1 + "/temp1_ctrl_mode")[0].result, -EIO);
  for (const char* node : {"temp1_min", "temp1_max", "temp1_crit"}) {
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).writes, 0);
    EXPECT_EQ(driver().counts(kHwmon1 + "/" + node).writes, 0);
  }
}

TEST_F(GpuTest, UnknownTemperTypeTracedAndRefused) {
  boot();
  qvnml_init();
  qvnml_temper_set_t set = {"1", "12", "80", "90"};
  for (uint32_t type : {4u, 0xffffffffu}) {
    size_t from = trace_events().size();
    int32_t rc = 0;
    std::string console =
        capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(0), &set, type); });
    EXPECT_EQ(rc, QVNML_ERROR_FAILED);
    EXPECT_EQ(console, "invaild temper type\n");
    EXPECT_EQ(trace_events_since(from),
              (std::vector<Ev>{
                  {kTemper, kSetTemper,
                   "temp_crit is 90, tem_type is " + std::to_string(static_cast<int32_t>(type))}}));
  }
  for (const char* node : {"temp1_ctrl_mode", "temp1_min", "temp1_max", "temp1_crit"}) {
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, 0) << node;
  }
}

// Each text is taken within its 5-byte field even when the caller did not
// terminate it: nothing past the record is read.
TEST_F(GpuTest, UnterminatedTemperTextsStayInTheirFields) {
  boot();
  qvnml_init();
  qvnml_temper_set_t set;
  memcpy(set.temp_ctrl_mode, "00000", 5);
  memcpy(set.temp_min, "11111", 5);
  memcpy(set.temp_max, "22222", 5);
  memcpy(set.temp_crit, "33333", 5);
  size_t from = trace_events().size();
  EXPECT_EQ(qvnml_device_set_temper_info(handle(0), &set, 0), QVNML_SUCCESS);
  ASSERT_EQ(driver().writes(kCtrlMode).size(), 1u);
  EXPECT_EQ(driver().writes(kCtrlMode)[0].data, "00000");
  EXPECT_EQ(trace_events_since(from)[0],
            (Ev{kTemper, kSetTemper, "temp_crit is 33333, tem_type is 0"}));
}

}  // namespace
}  // namespace qvntest
