// Power and fan readings, and the power cap, core voltage and fan settings.
// None of these operations writes trace lines of its own.
#include "nodes.h"
#include "qvnml.h"
#include "settings.h"

namespace {

constexpr qvn::FieldNode<qvnml_power_info_t, uint32_t> kPowerNodes[] = {
    {"in0_input", &qvnml_power_info_t::voltage},
    {"curr1_input", &qvnml_power_info_t::current},
    {"power1_average", &qvnml_power_info_t::power},
};

constexpr qvn::Setting kPowerCap = {"power1_cap", 1, 19999, 1, "set power cap1 failed", nullptr, 0};
// The driver needs a second to bring the core voltage to the new value;
// 760 and 880 themselves are refused.
constexpr qvn::Setting kPowerVolt = {"in0_input",
                                     761,
                                     879,
                                     1,
                                     "set power volt failed",
                                     "Warning: You can set voltage between 760 and 880 mv",
                                     1};
constexpr qvn::Setting kFanPwm = {"pwm1", 1950, 5998, 1, "set fan speed failed", nullptr, 0};

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_power_info(qvnml_device_t* handle,
                                           qvnml_power_info_t* power_info) noexcept {
  if (handle == nullptr || power_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvn::read_fields(*handle, kPowerNodes, power_info);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_fan_speed(qvnml_device_t* handle, int32_t* speed) noexcept {
  return qvn::get_hwmon_number(handle, "fan1_input", speed);
}

// Both places are checked before either node is read; the minimum first.
qvnml_return_t qvnml_device_get_min_max_fan_speed(qvnml_device_t* handle, int32_t* min,
                                                  int32_t* max) noexcept {
  if (min == nullptr || max == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvnml_return_t rc = qvn::get_hwmon_number(handle, "fan1_min", min);
  return rc != QVNML_SUCCESS ? rc : qvn::get_hwmon_number(handle, "fan1_max", max);
}

qvnml_return_t qvnml_device_get_fan_pwm(qvnml_device_t* handle, int32_t* pwm) noexcept {
  return qvn::get_hwmon_number(handle, "pwm1", pwm);
}

qvnml_return_t qvnml_device_get_pwm_min(qvnml_device_t* handle, int32_t* pwm_min) noexcept {
  return qvn::get_hwmon_number(handle, "pwm1_min", pwm_min);
}

qvnml_return_t qvnml_device_get_pwm_max(qvnml_device_t* handle, int32_t* pwm_max) noexcept {
  return qvn::get_hwmon_number(handle, "pwm1_max", pwm_max);
}

qvnml_return_t qvnml_device_set_power_warn(qvnml_device_t* handle, const char* power_cap) noexcept {
  return qvn::apply_setting(handle, kPowerCap, power_cap);
}

qvnml_return_t qvnml_device_set_power_volt(qvnml_device_t* handle,
                                           const char* power_volt) noexcept {
  return qvn::apply_setting(handle, kPowerVolt, power_volt);
}

qvnml_return_t qvnml_device_set_fan_pwm1(qvnml_device_t* handle, const char* fan_pwm) noexcept {
  return qvn::apply_setting(handle, kFanPwm, fan_pwm);
}

}  // extern "C"
