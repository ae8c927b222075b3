// The GPUs as --oob reads them: found on the PCI bus by
// qvnml_out_of_band_init, and read from BAR4 without the kernel driver.
#ifndef QVNSMI_OUT_OF_BAND_READING_H_
#define QVNSMI_OUT_OF_BAND_READING_H_

#include <cstdint>
#include <vector>

#include "gpu_reading.h"
#include "qvnml.h"

namespace qvnsmi {

// Handles of the GPUs that qvnml_out_of_band_init recorded, in index order.
std::vector<qvnml_device_t*> out_of_band_gpus();

// Reads one GPU recorded by qvnml_out_of_band_init: the firmware snapshot
// and the live temperature, voltage and fan readings; every other value is
// kNotSupported.
qvntools::GpuReading read_gpu_out_of_band(uint32_t index, qvnml_device_t* handle);

// The reading of a GPU that did not answer in time out-of-band: what the
// scan and the snapshot recorded (name, PCI location, device id), served
// without touching the GPU, and every other value missing for kTimeout.
qvntools::GpuReading timed_out_out_of_band(const qvntools::GpuRef& gpu);

}  // namespace qvnsmi

#endif  // QVNSMI_OUT_OF_BAND_READING_H_
