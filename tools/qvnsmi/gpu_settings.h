// The settings: each value checked against the range the GPU accepts before
// the library is called, written, and read back.
#ifndef QVNSMI_SETTINGS_H_
#define QVNSMI_SETTINGS_H_

#include <string>
#include <vector>

#include "library.h"
#include "options.h"

namespace qvnsmi {

// What a setting takes, in the option's unit, how the library writes it and
// the field that shows the result. The ranges are those the library writes;
// outside them three of its setters return success without writing, so the
// tool checks first.
struct SettingSpec {
  SettingKind kind;
  const char* option;  // as typed: "--set-gfx-clock", "--set-temp-threshold min="
  const char* what;    // "graphics clock"
  const char* help;    // what the value means, for --help
  const char* unit;    // "MHz", "" for none
  int64_t min, max, step;
  int64_t to_driver;  // driver units per option unit
  qvnml_field_t readback;
  const char* wait;  // how long the library waits, or nullptr
  // A setter that takes the text, or else the field of the temperature
  // record and its type code.
  qvnml_return_t (*set_text)(qvnml_device_t*, const char*);
  char (qvnml_temper_set_t::*temper_field)[5];
  uint32_t temper_type;
};

// The range, units and setter of a kind.
const SettingSpec& spec_of(SettingKind kind);

// "50 to 1500 MHz, a multiple of 50", for the help and the errors.
std::string range_text(const SettingSpec& spec);

// Checks what the settings need before anything happens: root, and every
// value inside its range. kExitOk, or the status to end with (reported).
int check_settings(const std::vector<SettingRequest>& settings);

// Applies every setting to every chosen GPU, telling what each GPU reports
// afterwards. kExitOk, or the first failure's status.
int apply_settings(const std::vector<SettingRequest>& settings,
                   const std::vector<qvntools::GpuRef>& gpus);

}  // namespace qvnsmi

#endif  // QVNSMI_SETTINGS_H_
