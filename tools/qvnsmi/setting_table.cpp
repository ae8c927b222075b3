#include "setting_table.h"

namespace qvnsmi {
namespace {

// Each setting once; min, max and step are the ranges the library writes.
constexpr SettingSpec kSettings[] = {
    {SettingKind::kGfxClock, "--set-gfx-clock", "graphics clock", "Graphics clock", "MHz", 50, 1500,
     50, 1000000, QVNML_FI_CLOCK_GFX, nullptr, qvnml_device_set_gfx_clock, nullptr, 0},
    {SettingKind::kPowerCap, "--set-power-cap", "power cap", "Power cap", "W", 1, 19999, 1, 1,
     QVNML_FI_POWER_CAP, nullptr, qvnml_device_set_power_warn, nullptr, 0},
    {SettingKind::kVoltage, "--set-voltage", "core voltage", "Core voltage", "mV", 761, 879, 1, 1,
     QVNML_FI_VOLTAGE, "about 1 s", qvnml_device_set_power_volt, nullptr, 0},
    {SettingKind::kFanPwm, "--set-fan-pwm", "fan PWM", "Fan speed that the driver holds (PWM)",
     "RPM", 1950, 5998, 1, 1, QVNML_FI_FAN_PWM, nullptr, qvnml_device_set_fan_pwm1, nullptr, 0},
    {SettingKind::kTempMode, "--set-temp-mode", "temperature control mode",
     "Temperature control mode, 1 on or 0 off", "", 0, 1, 1, 1, QVNML_FI_TEMP_CTRL_MODE, nullptr,
     nullptr, &qvnml_temper_set_t::temp_ctrl_mode, 0},
    // The library writes a threshold of one to four decimal digits.
    {SettingKind::kTempMin, "--set-temp-threshold min=", "lower temperature threshold",
     "Lower temperature threshold", "C", 0, 9999, 1, 1, QVNML_FI_TEMP_MIN, "about 7 s", nullptr,
     &qvnml_temper_set_t::temp_min, 1},
    {SettingKind::kTempMax, "--set-temp-threshold max=", "upper temperature threshold",
     "Upper temperature threshold", "C", 0, 9999, 1, 1, QVNML_FI_TEMP_MAX, "about 7 s", nullptr,
     &qvnml_temper_set_t::temp_max, 2},
    {SettingKind::kTempCrit, "--set-temp-threshold crit=", "critical temperature threshold",
     "Critical temperature threshold", "C", 0, 9999, 1, 1, QVNML_FI_TEMP_CRIT, "about 7 s", nullptr,
     &qvnml_temper_set_t::temp_crit, 3},
};

}  // namespace

const SettingSpec& spec_of(SettingKind kind) {
  for (const SettingSpec& spec : kSettings) {
    if (spec.kind == kind) return spec;
  }
  return kSettings[0];
}

bool in_range(const SettingSpec& spec, int64_t value) {
  return value >= spec.min && value <= spec.max && value % spec.step == 0;
}

std::string range_text(const SettingSpec& spec) {
  std::string text = std::to_string(spec.min) + " to " + value_text(spec, spec.max);
  if (spec.step != 1) text += ", a multiple of " + std::to_string(spec.step);
  return text;
}

std::string value_text(const SettingSpec& spec, int64_t value) {
  return std::to_string(value) + (*spec.unit ? std::string(" ") + spec.unit : "");
}

}  // namespace qvnsmi
