// The settings: each value checked against the range the GPU accepts before
// the library is called, written, and read back.
#ifndef QVNSMI_GPU_SETTINGS_H_
#define QVNSMI_GPU_SETTINGS_H_

#include <vector>

#include "gpu_reading.h"
#include "setting_table.h"

namespace qvnsmi {

// Checks what the settings need before anything happens: root, and every
// value inside its range. kExitOk, or the status to end with (reported).
int check_settings(const std::vector<SettingRequest>& settings);

// Applies every setting to every chosen GPU, telling what each GPU reports
// afterwards. kExitOk, or the first failure's status.
int apply_settings(const std::vector<SettingRequest>& settings,
                   const std::vector<qvntools::GpuRef>& gpus);

}  // namespace qvnsmi

#endif  // QVNSMI_GPU_SETTINGS_H_
