// The settings the tool can change, described once: the option that asks
// for each, its unit, the library's setting whose range the GPU accepts, how the library writes
// it and the field that shows the result. The help, the checks and the
// writes all read this table.
#ifndef QVNSMI_SETTING_TABLE_H_
#define QVNSMI_SETTING_TABLE_H_

#include <cstdint>
#include <string>

#include "qvnml.h"

namespace qvnsmi {

// One --set-... of the command line, in the option's own unit.
enum class SettingKind {
  kGfxClock,
  kPowerCap,
  kVoltage,
  kFanPwm,
  kTempMode,
  kTempMin,
  kTempMax,
  kTempCrit
};

struct SettingRequest {
  SettingKind kind;
  int64_t value;
};

// The `setting` of the temperature control mode, which has no range in the
// library: its two modes are the tool's own.
constexpr int32_t kModeSetting = -1;

// What a setting takes, in the option's unit, how the library writes it and
// the field that shows the result. Outside the library's range three of its
// setters return success without writing, so the tool checks first.
struct SettingSpec {
  SettingKind kind;
  const char* option;  // as typed: "--set-gfx-clock", "--set-temp-threshold min="
  const char* what;    // "graphics clock"
  const char* help;    // what the value means, for --help
  const char* unit;    // "MHz", "" for none
  int32_t setting;     // the qvnml_setting_t of its range, or kModeSetting
  int64_t to_driver;   // driver units per option unit
  qvnml_field_t readback;
  const char* wait;  // how long the library waits, or nullptr
  // A setter that takes the text, or else the field of the temperature
  // record and its type code.
  qvnml_return_t (*set_text)(qvnml_device_t*, const char*);
  char (qvnml_temper_set_t::*temper_field)[5];
  uint32_t temper_type;
};

// The values a kind takes on one GPU, in the option's unit: min to max, the
// multiples of step among them.
struct SettingRange {
  int64_t min = 0, max = 0, step = 1;
};

// The units and setter of a kind.
const SettingSpec& spec_of(SettingKind kind);

// The GPU's range of the kind, in the option's unit: the library's
// (qvnml_device_get_setting_range) within the GPU's own limits where its
// driver publishes them (pwm1_min and pwm1_max of the fan, power1_cap_max
// of the power cap), or the control mode's modes. False when the library
// gives none.
bool range_of(const SettingSpec& spec, qvnml_device_t* gpu, SettingRange* out);

// Whether the range holds the value, in the option's unit.
bool in_range(const SettingRange& range, int64_t value);

// "50 to 1500 MHz, a multiple of 50", for the errors.
std::string range_text(const SettingSpec& spec, const SettingRange& range);

// What --help says of a kind's range, before any GPU is known: the modes of
// the control mode, else that each GPU's range applies.
std::string range_text(const SettingSpec& spec);

// A value in the option's unit, with the unit: "120 W".
std::string value_text(const SettingSpec& spec, int64_t value);

}  // namespace qvnsmi

#endif  // QVNSMI_SETTING_TABLE_H_
