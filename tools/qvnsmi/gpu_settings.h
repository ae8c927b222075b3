// The settings: each value checked against the range the GPU accepts before
// the library is called, written, and read back. The ranges are the
// library's (qvnml_device_get_setting_range) within each chosen GPU's own
// limits.
#ifndef QVNSMI_GPU_SETTINGS_H_
#define QVNSMI_GPU_SETTINGS_H_

#include <vector>

#include "gpu_reading.h"
#include "setting_table.h"

namespace qvnsmi {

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

#endif  // QVNSMI_GPU_SETTINGS_H_
