// Temperature reading and the temperature control mode and threshold setter.
#include "qvnml.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "console.h"
#include "nodes.h"
#include "settings.h"
#include "text.h"
#include "trace.h"

namespace {

// The seven temperature nodes of the hwmon path, in the order they are read:
// the current temperature comes before the control mode.
constexpr qvn::FieldNode<qvnml_temper_info_t, int32_t> kTemperNodes[] = {
    {qvn::nodes::kTempInput, &qvnml_temper_info_t::temp_input},
    {qvn::nodes::kTempCtrlMode, &qvnml_temper_info_t::temp_ctrl_mode},
    {qvn::nodes::kTempHighest, &qvnml_temper_info_t::temp_highest},
    {qvn::nodes::kTempMin, &qvnml_temper_info_t::temp_min},
    {qvn::nodes::kTempMax, &qvnml_temper_info_t::temp_max},
    {qvn::nodes::kTempCrit, &qvnml_temper_info_t::temp_crit},
    {qvn::nodes::kGddrTemp, &qvnml_temper_info_t::gddr_temp},
};

constexpr const qvn::DriverNode& kCtrlModeNode = qvn::nodes::kTempCtrlMode;
constexpr unsigned kCtrlModeSettleSeconds = 3;

enum : uint32_t { kTypeCtrlMode = 0, kTypeMin = 1, kTypeMax = 2, kTypeCrit = 3 };

// A threshold: its setting (the node, the line that reports a refused
// write, the wait after the write), and whether a failed control-mode toggle
// afterwards fails the call.
struct Threshold {
  const qvn::Setting& setting;
  bool strict_toggle;
};

constexpr Threshold kMin = {qvn::setting_of(QVNML_SETTING_TEMP_MIN), true};
constexpr Threshold kMax = {qvn::setting_of(QVNML_SETTING_TEMP_MAX), false};
constexpr Threshold kCrit = {qvn::setting_of(QVNML_SETTING_TEMP_CRIT), false};

// The caller's texts, each kept within its 5-byte field even when the
// caller left it unterminated (the copy then holds all five bytes).
struct TemperTexts {
  explicit TemperTexts(const qvnml_temper_set_t& set) noexcept {
    qvn::copy_text(ctrl_mode, sizeof ctrl_mode, set.temp_ctrl_mode);
    qvn::copy_text(min, sizeof min, set.temp_min);
    qvn::copy_text(max, sizeof max, set.temp_max);
    qvn::copy_text(crit, sizeof crit, set.temp_crit);
  }
  char ctrl_mode[sizeof(qvnml_temper_set_t::temp_ctrl_mode) + 1];
  char min[sizeof(qvnml_temper_set_t::temp_min) + 1];
  char max[sizeof(qvnml_temper_set_t::temp_max) + 1];
  char crit[sizeof(qvnml_temper_set_t::temp_crit) + 1];
};

// A text the setter writes: one to four decimal digits, terminated within
// its 5-byte field. The setter checks the copy it then writes.
constexpr size_t kFieldWidth = sizeof(qvnml_temper_set_t::temp_min);  // every field's
bool is_field_number(const char* copy) noexcept {
  const size_t length = strlen(copy);
  return length > 0 && length < kFieldWidth && strspn(copy, "0123456789") == length;
}

// The thresholds' range states the texts that is_field_number takes.
constexpr bool ranges_are_field_numbers() {
  int64_t largest = 0;
  for (size_t digit = 1; digit < kFieldWidth; ++digit) largest = largest * 10 + 9;
  for (const Threshold* threshold : {&kMin, &kMax, &kCrit}) {
    const qvn::Setting& setting = threshold->setting;
    if (setting.min != 0 || setting.max != largest || setting.step != 1) return false;
  }
  return true;
}
static_assert(ranges_are_field_numbers(), "the thresholds' range is their field's numbers");

// The driver applies a new threshold when the control mode is closed ("0")
// and opened again ("1"). After the lower threshold a failed step fails the
// call (and "1" is not written after a failed close); after the others the
// steps are reported and the call still succeeds.
qvnml_return_t toggle_ctrl_mode(const qvnml_device_t& device, bool strict) noexcept {
  if (!qvn::write_and_settle(device, kCtrlModeNode, "0", kCtrlModeSettleSeconds)) {
    qvn::console_printf("write temper1 ctrl node close failed\n");
    if (strict) return QVNML_ERROR_FAILED;
  }
  if (!qvn::write_and_settle(device, kCtrlModeNode, "1", kCtrlModeSettleSeconds)) {
    qvn::console_printf("wirte temper1 ctrl node open failed\n");
    if (strict) return QVNML_ERROR_FAILED;
  }
  return QVNML_SUCCESS;
}

// What follows the threshold's write and its wait.
qvnml_return_t finish_threshold(const qvnml_device_t& device, const Threshold& threshold,
                                bool written) noexcept {
  if (!written) {
    qvn::console_printf("%s\n", threshold.setting.failure_line);
    return QVNML_ERROR_FAILED;
  }
  return toggle_ctrl_mode(device, threshold.strict_toggle);
}

// A text that is not a field number is refused like a write the driver
// refuses, without the write and so without the wait.
bool write_threshold(const qvnml_device_t& device, const Threshold& threshold,
                     const char* text) noexcept {
  if (!is_field_number(text)) return false;
  const qvn::Setting& setting = threshold.setting;
  return qvn::write_and_settle(device, setting.node, text, setting.settle_seconds);
}

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_temper_info(qvnml_device_t* handle,
                                            qvnml_temper_info_t* temper) noexcept {
  if (handle == nullptr || temper == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvn::read_fields(*handle, kTemperNodes, temper);
  QVN_TRACE("temp_crit is %d", temper->temp_crit);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_set_temper_info(qvnml_device_t* handle,
                                            const qvnml_temper_set_t* temper_set,
                                            uint32_t tem_type) noexcept {
  if (handle == nullptr || temper_set == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  if (qvn::refuse_unless_root(kCrit.setting.failure_line)) return QVNML_ERROR_NO_PERMISSION;
  const TemperTexts texts(*temper_set);
  QVN_TRACE("temp_crit is %s, tem_type is %d", texts.crit, static_cast<int>(tem_type));

  switch (tem_type) {
    case kTypeCtrlMode:
      // The mode alone takes effect at once; a refused write is not
      // reported, while a text that is no field number fails the call.
      if (!is_field_number(texts.ctrl_mode)) return QVNML_ERROR_FAILED;
      qvn::write_node(*handle, kCtrlModeNode, texts.ctrl_mode);
      return QVNML_SUCCESS;
    case kTypeMin: {
      QVN_TRACE("temp_min is %s", texts.min);
      bool written = write_threshold(*handle, kMin, texts.min);
      return finish_threshold(*handle, kMin, written);
    }
    case kTypeMax: {
      bool written = write_threshold(*handle, kMax, texts.max);
      return finish_threshold(*handle, kMax, written);
    }
    case kTypeCrit: {
      QVN_TRACE("enter temper_crit_type");
      bool written = write_threshold(*handle, kCrit, texts.crit);
      QVN_TRACE("temper crit ");
      return finish_threshold(*handle, kCrit, written);
    }
    default:
      qvn::console_printf("invaild temper type\n");
      return QVNML_ERROR_FAILED;
  }
}

}  // extern "C"
