// The ranges that the setters check, for callers that check a value before
// they set it.
#include "qvnml.h"

#include "registry.h"
#include "settings.h"

extern "C" {

qvnml_return_t qvnml_device_get_setting_range(qvnml_device_t* handle, uint32_t setting,
                                              int64_t* min, int64_t* max, int64_t* step) noexcept {
  if (!qvn::is_current_device(handle) || min == nullptr || max == nullptr || step == nullptr ||
      setting >= QVNML_SETTING_COUNT) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  const qvn::Setting& row = qvn::setting_of(static_cast<qvnml_setting_t>(setting));
  *min = row.min;
  *max = row.max;
  *step = row.step;
  return QVNML_SUCCESS;
}

}  // extern "C"
