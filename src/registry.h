// Internal view of the exported device registry.
#ifndef QVN_SRC_REGISTRY_H_
#define QVN_SRC_REGISTRY_H_

namespace qvn {

constexpr int kMaxDevices = 2;

// Number of registry slots that describe GPUs, kept within the two slots
// even if a caller scribbled over the exported count.
int recorded_devices() noexcept;

}  // namespace qvn

#endif  // QVN_SRC_REGISTRY_H_
