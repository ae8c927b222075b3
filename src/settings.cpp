/*
 * Carries a caller's text to a driver node in fixed steps: null check, root check, copy and parse,
 * range check, write, wait. The copy held by the value object is what gets parsed and later
 * written, so a caller changing its buffer meanwhile cannot slip in an unchecked number. Only a
 * refused write or a failed check ends the sequence early.
 */
#include "settings.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "nodes.h"

namespace qvn {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The number of a text of the accepted shape; false for any other text.
bool parse_setting(const char* text, int32_t* out_number) noexcept {
  const char* at = text;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  // Refuses an empty text and a lone sign, since the terminator is no digit.
  if (!is_digit(*at)) return false;
  int64_t magnitude = 0;
  for (; is_digit(*at); ++at) {
    magnitude = magnitude * 10 + (*at - '0');
    // Tested after each digit, so the 64-bit product cannot overflow; 2147483648 passes here
    // because -2147483648 is valid.
    if (magnitude > int64_t{INT32_MAX} + 1) return false;
  }
  if (*at == '\n') ++at;
  if (*at != '\0') return false;
  const int64_t number = negative ? -magnitude : magnitude;
  // Without a minus sign, 2147483648 is refused here.
  if (number > INT32_MAX) return false;
  *out_number = static_cast<int32_t>(number);
  return true;
}

// A real wait: a signal that interrupts it does not shorten it.
void wait_seconds(unsigned seconds) noexcept {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  // On an interrupt nanosleep stores the remaining time in left, so the next round waits only for
  // that.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool refuse_unless_root(const char* failure_line) noexcept {
  if (geteuid() == 0) return false;
  qvn::console_printf("Permission denied!\n%s\n", failure_line);
  return true;
}

SettingValue::SettingValue(const char* text) noexcept {
  // A text longer than any accepted one is not copied at all.
  const size_t length = strnlen(text, kMaxText + 1);
  // Leaves the members at their initial values: empty text, number 0, not well formed.
  if (length > kMaxText) return;
  memcpy(text_, text, length);
  well_formed_ = parse_setting(text_, &number_);
}

bool accepts(const Setting& setting, const SettingValue& value) noexcept {
  const int32_t number = value.number();
  // With a step of 50000000, 100000000 leaves remainder 0 and passes, while 75000000 leaves
  // 25000000 and is refused.
  return value.well_formed() && number >= setting.min && number <= setting.max &&
         number % setting.step == 0;
}

qvnml_return_t outside_range(const Setting& setting) noexcept {
  if (setting.range_warning == nullptr) return QVNML_SUCCESS;
  console_printf("%s", setting.range_warning);
  return QVNML_ERROR_FAILED;
}

bool write_and_settle(const qvnml_device_t& device, const DriverNode& node, const char* text,
                      unsigned seconds) noexcept {
  bool taken = write_node(device, node, text);
  if (seconds > 0) wait_seconds(seconds);
  return taken;
}

qvnml_return_t store_setting(const qvnml_device_t& device, const Setting& setting,
                             const SettingValue& value) noexcept {
  if (write_and_settle(device, setting.node, value.text(), setting.settle_seconds)) {
    return QVNML_SUCCESS;
  }
  qvn::console_printf("%s\n", setting.failure_line);
  return QVNML_ERROR_FAILED;
}

qvnml_return_t apply_setting(const qvnml_device_t* handle, const Setting& setting,
                             const char* text) noexcept {
  if (handle == nullptr || text == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  if (refuse_unless_root(setting.failure_line)) return QVNML_ERROR_NO_PERMISSION;
  const SettingValue value(text);
  // Malformed texts end here too, with the same result as a number out of range.
  if (!accepts(setting, value)) return outside_range(setting);
  return store_setting(*handle, setting, value);
}

}  // namespace qvn
