// Power and fan readings, and the power cap, core voltage and fan settings.
// None of these operations writes trace lines of its own.
#include "qvnml.h"

#include "nodes.h"
#include "settings.h"

namespace {

constexpr qvn::FieldNode<qvnml_power_info_t, uint32_t> kPowerNodes[] = {
    {qvn::nodes::kVoltage, &qvnml_power_info_t::voltage},
    {qvn::nodes::kCurrent, &qvnml_power_info_t::current},
    {qvn::nodes::kPowerAverage, &qvnml_power_info_t::power},
};

constexpr const qvn::Setting& kPowerCap = qvn::setting_of(QVNML_SETTING_POWER_CAP);
constexpr const qvn::Setting& kPowerVolt = qvn::setting_of(QVNML_SETTING_CORE_VOLTAGE);
constexpr const qvn::Setting& kFanPwm = qvn::setting_of(QVNML_SETTING_FAN_PWM1);

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_power_info(qvnml_device_t* handle,
                                           qvnml_power_info_t* power_info) noexcept {
  if (handle == nullptr || power_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvn::read_fields(*handle, kPowerNodes, power_info);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_fan_speed(qvnml_device_t* handle, int32_t* speed) noexcept {
  return qvn::get_node_number(handle, qvn::nodes::kFanSpeed, speed);
}

// Both places are checked before either node is read; the minimum first.
qvnml_return_t qvnml_device_get_min_max_fan_speed(qvnml_device_t* handle, int32_t* min,
                                                  int32_t* max) noexcept {
  if (min == nullptr || max == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvnml_return_t rc = qvn::get_node_number(handle, qvn::nodes::kFanMin, min);
  return rc != QVNML_SUCCESS ? rc : qvn::get_node_number(handle, qvn::nodes::kFanMax, max);
}

qvnml_return_t qvnml_device_get_fan_pwm(qvnml_device_t* handle, int32_t* pwm) noexcept {
  return qvn::get_node_number(handle, qvn::nodes::kFanPwm, pwm);
}

qvnml_return_t qvnml_device_get_pwm_min(qvnml_device_t* handle, int32_t* pwm_min) noexcept {
  return qvn::get_node_number(handle, qvn::nodes::kFanPwmMin, pwm_min);
}

qvnml_return_t qvnml_device_get_pwm_max(qvnml_device_t* handle, int32_t* pwm_max) noexcept {
  return qvn::get_node_number(handle, qvn::nodes::kFanPwmMax, pwm_max);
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
