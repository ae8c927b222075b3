// The settings: each value checked against the range the GPU accepts before
// the library is called, written, and read back. The ranges are the
// library's (qvnml_device_get_setting_range), asked of each chosen GPU.
#ifndef QVNSMI_SETTINGS_H_
#define QVNSMI_SETTINGS_H_

#include <string>
#include <vector>

#include "library.h"
#include "options.h"

namespace qvnsmi {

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

// The units and setter of a kind.
const SettingSpec& spec_of(SettingKind kind);

// What --help says of a kind's range, before any GPU is known: the modes of
// the control mode, else that each GPU's range applies.
std::string range_text(const SettingSpec& spec);

// Checks what the settings need before the library is opened: root.
// kExitOk, or the status to end with (reported).
int check_settings(const std::vector<SettingRequest>& settings);

// Checks every value against the range of every chosen GPU, then applies
// every setting to every chosen GPU, telling what each GPU reports
// afterwards. kExitOk, or the first failure's status; a value outside a
// range ends the call before anything is written.
int apply_settings(const std::vector<SettingRequest>& settings,
                   const std::vector<qvntools::GpuRef>& gpus);

}  // namespace qvnsmi

#endif  // QVNSMI_SETTINGS_H_
