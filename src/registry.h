// Internal view of the exported device registry and of the library's own
// table of the further GPUs (the third to the sixteenth).
#ifndef QVN_SRC_REGISTRY_H_
#define QVN_SRC_REGISTRY_H_

#include "qvnml.h"

namespace qvn {

constexpr int kMaxDevices = 2;      // records of `globals`
constexpr int kMaxAllDevices = 16;  // every GPU the library serves
constexpr int kMaxFurtherDevices = kMaxAllDevices - kMaxDevices;

// Number of registry slots that describe GPUs, kept within the two slots
// even if a caller scribbled over the exported count.
int recorded_devices() noexcept;

// Number of every GPU: the registry's, then the further ones in card-number
// order.
int all_devices() noexcept;

// The record of GPU `index`, 0 to all_devices() - 1.
qvnml_device_t* device_at(int index) noexcept;

// True when the handle is the record of one of the current GPUs.
bool is_current_device(const qvnml_device_t* handle) noexcept;

// Empties the table of further GPUs and zeroes its records, when the
// registry's GPUs are replaced: by shutdown, or by an out-of-band scan that
// records a GPU (the further GPUs were found in-band, beside the ones it
// replaces).
void forget_further_devices() noexcept;

// Sets the table of further GPUs to `count` zeroed records (at most
// kMaxFurtherDevices) and returns the first, for an out-of-band scan that
// found more GPUs than the registry holds.
qvnml_device_t* reset_further_devices(int count) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_REGISTRY_H_
