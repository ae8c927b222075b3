// The settings: each value checked against the range the GPU accepts before
// the library is called, written, and read back.
#ifndef QVNSMI_SETTINGS_H_
#define QVNSMI_SETTINGS_H_

#include <vector>

#include "library.h"
#include "options.h"

namespace qvnsmi {

// Checks what the settings need before anything happens: root, and every
// value inside its range. kExitOk, or the status to end with (reported).
int check_settings(const std::vector<SettingRequest>& settings);

// Applies every setting to every chosen GPU, telling what each GPU reports
// afterwards. kExitOk, or the first failure's status.
int apply_settings(const std::vector<SettingRequest>& settings,
                   const std::vector<SelectedGpu>& gpus);

}  // namespace qvnsmi

#endif  // QVNSMI_SETTINGS_H_
