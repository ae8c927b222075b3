// The ranges that the setters check, as qvnml_device_get_setting_range
// hands them out: the same on every GPU, the very bounds the setters write
// at and refuse beyond, and nothing touched on a bad argument.
#include "gpu_test.h"

namespace qvntest {
namespace {

// The range a setting must report, with both ends included: min and max are themselves values the
// setter writes.
struct RangeCase {
  const char* name;
  QVN_ROW_NAMED(RangeCase)
  qvnml_setting_t setting;
  int64_t min, max, step;
};

// The voltage row shows how the inclusive ends come about: the setter refuses 760 and 880, so the
// range handed out is 761 to 879. The clock's step gives 30 settings, from 50000000 to 1500000000.
const RangeCase kRanges[] = {
    {"gfx_clock", QVNML_SETTING_GFX_CLOCK, 50000000, 1500000000, 50000000},
    {"power_cap", QVNML_SETTING_POWER_CAP, 1, 19999, 1},
    {"core_voltage", QVNML_SETTING_CORE_VOLTAGE, 761, 879, 1},
    {"fan_pwm1", QVNML_SETTING_FAN_PWM1, 1950, 5998, 1},
    {"temp_min", QVNML_SETTING_TEMP_MIN, 0, 9999, 1},
    {"temp_max", QVNML_SETTING_TEMP_MAX, 0, 9999, 1},
    {"temp_crit", QVNML_SETTING_TEMP_CRIT, 0, 9999, 1},
};

class SettingRange : public GpuTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SettingRange, IsTheSettersRangeOnEveryGpu) {
  const RangeCase& c = GetParam();
  boot();
  qvnml_init();
  const size_t from = trace_events().size();
  for (uint32_t index : {0u, 1u}) {
    int64_t min = -9, max = -9, step = -9;
    std::string console = capture_stdout([&] {
      EXPECT_EQ(qvnml_device_get_setting_range(handle(index), c.setting, &min, &max, &step),
                QVNML_SUCCESS);
    });
    EXPECT_EQ(console, "");
    EXPECT_EQ(min, c.min) << "GPU " << index;
    EXPECT_EQ(max, c.max) << "GPU " << index;
    EXPECT_EQ(step, c.step) << "GPU " << index;
  }
  // Node reads leave trace events, so an empty list means the range is answered without reading a
  // node.
  EXPECT_EQ(trace_events_since(from), std::vector<Ev>{});
}

INSTANTIATE_TEST_SUITE_P(Every, SettingRange, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

// The setters that take no wait write at both ends of the range handed out
// and leave the node alone one step beyond either end.
struct Bounded {
  const char* name;
  QVN_ROW_NAMED(Bounded)
  qvnml_setting_t setting;
  qvnml_return_t (*set)(qvnml_device_t*, const char*);
  const char* node;  // in card0's hwmon directory
};

const Bounded kQuickSetters[] = {
    {"gfx_clock", QVNML_SETTING_GFX_CLOCK, qvnml_device_set_gfx_clock, "qvn_gfx_freq_mhz"},
    {"power_cap", QVNML_SETTING_POWER_CAP, qvnml_device_set_power_warn, "power1_cap"},
    {"fan_pwm1", QVNML_SETTING_FAN_PWM1, qvnml_device_set_fan_pwm1, "pwm1"},
};

class RangeBounds : public GpuTest, public ::testing::WithParamInterface<Bounded> {};

TEST_P(RangeBounds, AreWhereTheSetterWritesAndStops) {
  const Bounded& c = GetParam();
  boot();
  qvnml_init();
  int64_t min = 0, max = 0, step = 0;
  // The values tried below are built from these outputs, so the test stops here if the call fails.
  ASSERT_EQ(qvnml_device_get_setting_range(handle(0), c.setting, &min, &max, &step), QVNML_SUCCESS);
  const std::string path = kHwmon0 + "/" + c.node;
  // For the fan this tries 1950, 5998, 1949 and 5999; for the clock 50000000, 1500000000, 0 and
  // 1550000000.
  for (int64_t value : {min, max, min - step, max + step}) {
    const bool inside = value >= min && value <= max;
    const size_t writes = driver().writes(path).size();
    // These setters return 0 for a value outside the range as well, so the status cannot tell a
    // write from a refusal; the write count below does.
    capture_stdout([&] { EXPECT_EQ(c.set(handle(0), std::to_string(value).c_str()), 0); });
    EXPECT_EQ(driver().writes(path).size(), writes + (inside ? 1 : 0)) << value;
    if (inside) {
      EXPECT_EQ(driver().content(path), std::to_string(value) + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Quick, RangeBounds, ::testing::ValuesIn(kQuickSetters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, SettingRangeNeedsNoRoot) {
  boot();
  qvnml_init();
  // The checks are folded into the return value, 0 or -1, which comes back as the outcome's
  // result, rather than asserted inside the callback.
  ChildOutcome outcome = as_unprivileged([&] {
    int64_t min = 0, max = 0, step = 0;
    qvnml_return_t rc =
        qvnml_device_get_setting_range(handle(0), QVNML_SETTING_POWER_CAP, &min, &max, &step);
    return rc == QVNML_SUCCESS && min == 1 && max == 19999 && step == 1 ? 0 : -1;
  });
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.out, "");
}

// A bad argument leaves all three numbers as they were.
TEST_F(GpuTest, SettingRangeArguments) {
  boot();
  qvnml_init();
  qvnml_device_t* gpu = handle(0);
  int64_t min = -9, max = -9, step = -9;
  auto untouched = [&] { return min == -9 && max == -9 && step == -9; };
  const uint32_t kPower = QVNML_SETTING_POWER_CAP;

  // One pointer is null at a time while the other two are valid, so a call that stored through a
  // valid one before checking the rest would be noticed.
  EXPECT_EQ(qvnml_device_get_setting_range(gpu, kPower, nullptr, &max, &step),
            QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qvnml_device_get_setting_range(gpu, kPower, &min, nullptr, &step),
            QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qvnml_device_get_setting_range(gpu, kPower, &min, &max, nullptr),
            QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(untouched());

  qvnml_device_t stranger = globals.devices[0];  // a copy is no GPU of the library's
  // The copy has the contents of a real GPU entry but another address, so contents alone do not
  // make a handle valid. The last pointer lies two entries past the first GPU, beyond the two that
  // the tests use.
  for (qvnml_device_t* device :
       {static_cast<qvnml_device_t*>(nullptr), &stranger, &globals.devices[0] + 2}) {
    EXPECT_EQ(qvnml_device_get_setting_range(device, kPower, &min, &max, &step),
              QVNML_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_TRUE(untouched());

  // The count itself is refused, so it marks the first number that is no setting.
  for (uint32_t setting : {uint32_t{QVNML_SETTING_COUNT}, 0xffffffffu}) {
    EXPECT_EQ(qvnml_device_get_setting_range(gpu, setting, &min, &max, &step),
              QVNML_ERROR_INVALID_ARGUMENT)
        << setting;
  }
  EXPECT_TRUE(untouched());

  // After shutdown a handle that was valid a moment ago is refused as well, again with the outputs
  // left alone.
  qvnml_shutdown();
  EXPECT_EQ(qvnml_device_get_setting_range(gpu, kPower, &min, &max, &step),
            QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace qvntest
