// The steps shared by the setters: root check, the check of the caller's
// text and its range, the write of the checked text to one node of the
// hwmon path, and the driver's settle time after a write.
#ifndef QVN_SRC_SETTINGS_H_
#define QVN_SRC_SETTINGS_H_

#include <stddef.h>
#include <stdint.h>

#include "driver_nodes.h"
#include "qvnml.h"

namespace qvn {

// One setting: its node, the values it accepts and how it reports. A value
// is accepted from min to max, both included, when it is a whole multiple
// of step. Outside the range the call prints range_warning (no line end)
// and fails; without a warning it succeeds silently.
struct Setting {
  const DriverNode& node;  // in the hwmon path
  int32_t min;
  int32_t max;
  int32_t step;
  const char* failure_line;  // printed when the caller is not root or the write fails
  const char* range_warning;
  unsigned settle_seconds;  // wait after the write, whatever it gave
};

// The settings of the setters, in the order of qvnml_setting_t: the one
// place of their nodes and ranges. The temperature thresholds take a text
// of one to four decimal digits, which their range states as numbers; their
// setter checks that shape itself, and tells a caller that is not root with
// the critical threshold's failure line whatever the threshold.
inline constexpr Setting kSettings[] = {
    // The graphics clock goes in steps of 50 MHz (the node counts in Hz).
    {nodes::kClockGfx, 50000000, 1500000000, 50000000, "set gfx clock failed", nullptr, 0},
    {nodes::kPowerCap, 1, 19999, 1, "set power cap1 failed", nullptr, 0},
    // The driver needs a second to bring the core voltage to the new value;
    // 760 and 880 themselves are refused.
    {nodes::kVoltage, 761, 879, 1, "set power volt failed",
     "Warning: You can set voltage between 760 and 880 mv", 1},
    {nodes::kFanPwm, 1950, 5998, 1, "set fan speed failed", nullptr, 0},
    {nodes::kTempMin, 0, 9999, 1, "set temper min failed", nullptr, 1},
    {nodes::kTempMax, 0, 9999, 1, "set temper max failed", nullptr, 1},
    {nodes::kTempCrit, 0, 9999, 1, "set temper crit failed", nullptr, 1},
};
static_assert(sizeof kSettings / sizeof kSettings[0] == QVNML_SETTING_COUNT, "one row per setting");

constexpr const Setting& setting_of(qvnml_setting_t setting) {
  return kSettings[setting];
}

// Root check of every setter: a caller that is not root is told so, with
// the setter's failure line; true when the call must end there.
bool refuse_unless_root(const char* failure_line) noexcept;

// A setter's value, checked whole: one optional sign, decimal digits and
// optionally one line end, at most kMaxText characters, its number within
// 32 bits signed. The caller's text is copied before it is checked, so what
// is written is exactly what was checked. A text of any other shape is
// malformed: its number is 0, which lies outside every range, and it is
// never written.
class SettingValue {
 public:
  static constexpr size_t kMaxText = 31;

  explicit SettingValue(const char* text) noexcept;
  bool well_formed() const noexcept { return well_formed_; }
  int32_t number() const noexcept { return number_; }
  const char* text() const noexcept { return text_; }

 private:
  char text_[kMaxText + 1] = {};
  int32_t number_ = 0;
  bool well_formed_ = false;
};

// True when the value is well formed and its number within the range.
bool accepts(const Setting& setting, const SettingValue& value) noexcept;

// Ends a call whose value lies outside the range.
qvnml_return_t outside_range(const Setting& setting) noexcept;

// Writes the accepted text unchanged to the setting's node, waits, and
// reports a refused write with the failure line.
qvnml_return_t store_setting(const qvnml_device_t& device, const Setting& setting,
                             const SettingValue& value) noexcept;

// Every step, for the setters that write no trace lines.
qvnml_return_t apply_setting(const qvnml_device_t* handle, const Setting& setting,
                             const char* text) noexcept;

// Writes the text to a node of the hwmon path and waits; the driver needs
// the time to apply it whether or not it took the value. True when taken.
bool write_and_settle(const qvnml_device_t& device, const DriverNode& node, const char* text,
                      unsigned seconds) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_SETTINGS_H_
