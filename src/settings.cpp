#include "settings.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "nodes.h"
#include "text.h"

namespace qvn {
namespace {

// A real wait: a signal that interrupts it does not shorten it.
void wait_seconds(unsigned seconds) noexcept {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool refuse_unless_root(const char* failure_line) noexcept {
  if (geteuid() == 0) return false;
  qvn::console_printf("Permission denied!\n%s\n", failure_line);
  return true;
}

bool in_range(const Setting& setting, int32_t value) noexcept {
  return value >= setting.min && value <= setting.max && value % setting.step == 0;
}

qvnml_return_t outside_range(const Setting& setting) noexcept {
  if (setting.range_warning == nullptr) return QVNML_SUCCESS;
  console_printf("%s", setting.range_warning);
  return QVNML_ERROR_FAILED;
}

bool write_and_settle(const qvnml_device_t& device, const char* node, const char* text,
                      unsigned seconds) noexcept {
  bool taken = write_node(device.hwmon_path, node, text);
  if (seconds > 0) wait_seconds(seconds);
  return taken;
}

qvnml_return_t store_setting(const qvnml_device_t& device, const Setting& setting,
                             const char* text) noexcept {
  if (write_and_settle(device, setting.node, text, setting.settle_seconds)) return QVNML_SUCCESS;
  qvn::console_printf("%s\n", setting.failure_line);
  return QVNML_ERROR_FAILED;
}

qvnml_return_t apply_setting(const qvnml_device_t* handle, const Setting& setting,
                             const char* text) noexcept {
  if (handle == nullptr || text == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  if (refuse_unless_root(setting.failure_line)) return QVNML_ERROR_NO_PERMISSION;
  if (!in_range(setting, leading_i32(text))) return outside_range(setting);
  return store_setting(*handle, setting, text);
}

}  // namespace qvn
