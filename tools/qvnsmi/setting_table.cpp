#include "setting_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "unique_fd.h"

namespace qvnsmi {
namespace {

// Each setting once; the ranges are the library's and the GPU's, asked of
// each GPU.
constexpr SettingSpec kSettings[] = {
    {SettingKind::kGfxClock, "--set-gfx-clock", "graphics clock", "Graphics clock", "MHz",
     QVNML_SETTING_GFX_CLOCK, 1000000, QVNML_FI_CLOCK_GFX, nullptr, qvnml_device_set_gfx_clock,
     nullptr, 0},
    {SettingKind::kPowerCap, "--set-power-cap", "power cap", "Power cap", "W",
     QVNML_SETTING_POWER_CAP, 1, QVNML_FI_POWER_CAP, nullptr, qvnml_device_set_power_warn, nullptr,
     0},
    {SettingKind::kVoltage, "--set-voltage", "core voltage", "Core voltage", "mV",
     QVNML_SETTING_CORE_VOLTAGE, 1, QVNML_FI_VOLTAGE, "about 1 s", qvnml_device_set_power_volt,
     nullptr, 0},
    {SettingKind::kFanPwm, "--set-fan-pwm", "fan PWM", "Fan speed that the driver holds (PWM)",
     "RPM", QVNML_SETTING_FAN_PWM1, 1, QVNML_FI_FAN_PWM, nullptr, qvnml_device_set_fan_pwm1,
     nullptr, 0},
    {SettingKind::kTempMode, "--set-temp-mode", "temperature control mode",
     "Temperature control mode, 1 on or 0 off", "", kModeSetting, 1, QVNML_FI_TEMP_CTRL_MODE,
     nullptr, nullptr, &qvnml_temper_set_t::temp_ctrl_mode, 0},
    {SettingKind::kTempMin, "--set-temp-threshold min=", "lower temperature threshold",
     "Lower temperature threshold", "C", QVNML_SETTING_TEMP_MIN, 1, QVNML_FI_TEMP_MIN, "about 7 s",
     nullptr, &qvnml_temper_set_t::temp_min, 1},
    {SettingKind::kTempMax, "--set-temp-threshold max=", "upper temperature threshold",
     "Upper temperature threshold", "C", QVNML_SETTING_TEMP_MAX, 1, QVNML_FI_TEMP_MAX, "about 7 s",
     nullptr, &qvnml_temper_set_t::temp_max, 2},
    {SettingKind::kTempCrit, "--set-temp-threshold crit=", "critical temperature threshold",
     "Critical temperature threshold", "C", QVNML_SETTING_TEMP_CRIT, 1, QVNML_FI_TEMP_CRIT,
     "about 7 s", nullptr, &qvnml_temper_set_t::temp_crit, 3},
};

// The control mode's two modes.
constexpr SettingRange kModes = {0, 1, 1};

// The limits a GPU's driver publishes for a setting, in driver units: the
// fields of its lowest and highest value, or a hwmon node of its highest
// that the library has no field for (QVNML_FI_COUNT and nullptr: none).
struct GpuLimits {
  SettingKind kind;
  qvnml_field_t min_field;
  qvnml_field_t max_field;
  const char* max_node;
};

constexpr GpuLimits kGpuLimits[] = {
    {SettingKind::kFanPwm, QVNML_FI_FAN_PWM_MIN, QVNML_FI_FAN_PWM_MAX, nullptr},
    {SettingKind::kPowerCap, QVNML_FI_COUNT, QVNML_FI_COUNT, "power1_cap_max"},
};

std::optional<int64_t> field_of(qvnml_device_t* gpu, qvnml_field_t field) {
  if (field == QVNML_FI_COUNT) return std::nullopt;
  qvnml_field_value_t value = {static_cast<uint32_t>(field), QVNML_ERROR_FAILED, 0};
  if (qvnml_device_get_field_values(gpu, 1, &value) != QVNML_SUCCESS) return std::nullopt;
  if (value.status != QVNML_SUCCESS) return std::nullopt;
  return value.value;
}

// A number node of the GPU's hwmon directory, read once (an attribute may
// change between reads) as the library reads numbers, the leading decimal
// number with trailing text ignored; none when it is absent or holds none.
std::optional<int64_t> hwmon_number(qvnml_device_t* gpu, const char* node) {
  if (!node || !gpu->hwmon_path[0]) return std::nullopt;
  const std::string path = std::string(gpu->hwmon_path) + "/" + node;
  const qvntools::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char text[32] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text) return std::nullopt;
  return value;
}

// Narrows the library's range (driver units) to the GPU's own limits where
// its driver publishes them: a GPU may take less than the library allows.
void narrow_to_gpu(SettingKind kind, qvnml_device_t* gpu, int64_t* min, int64_t* max) {
  for (const GpuLimits& limits : kGpuLimits) {
    if (limits.kind != kind) continue;
    if (const auto low = field_of(gpu, limits.min_field)) *min = std::max(*min, *low);
    const auto high =
        limits.max_node ? hwmon_number(gpu, limits.max_node) : field_of(gpu, limits.max_field);
    if (high) *max = std::min(*max, *high);
  }
}

}  // namespace

const SettingSpec& spec_of(SettingKind kind) {
  for (const SettingSpec& spec : kSettings) {
    if (spec.kind == kind) return spec;
  }
  return kSettings[0];
}

bool range_of(const SettingSpec& spec, qvnml_device_t* gpu, SettingRange* out) {
  if (spec.setting == kModeSetting) {
    *out = kModes;
    return true;
  }
  int64_t min = 0, max = 0, step = 0;
  if (qvnml_device_get_setting_range(gpu, static_cast<uint32_t>(spec.setting), &min, &max, &step) !=
      QVNML_SUCCESS) {
    return false;
  }
  narrow_to_gpu(spec.kind, gpu, &min, &max);
  // A bound between two option units lies outside the range of whole ones.
  *out = {(min + spec.to_driver - 1) / spec.to_driver, max / spec.to_driver,
          std::max<int64_t>(step / spec.to_driver, 1)};
  return true;
}

bool in_range(const SettingRange& range, int64_t value) {
  return value >= range.min && value <= range.max && value % range.step == 0;
}

std::string range_text(const SettingSpec& spec, const SettingRange& range) {
  std::string text = std::to_string(range.min) + " to " + value_text(spec, range.max);
  if (range.step != 1) text += ", a multiple of " + std::to_string(range.step);
  return text;
}

std::string range_text(const SettingSpec& spec) {
  if (spec.setting == kModeSetting) return range_text(spec, kModes);
  return std::string("in ") + spec.unit + ", within the GPU's range";
}

std::string value_text(const SettingSpec& spec, int64_t value) {
  return std::to_string(value) + (*spec.unit ? std::string(" ") + spec.unit : "");
}

}  // namespace qvnsmi
