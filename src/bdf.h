// The combined bus identifier number of a PCI location.
#ifndef QVN_SRC_BDF_H_
#define QVN_SRC_BDF_H_

#include <stdint.h>

namespace qvn {

inline uint64_t combine_bdfid(uint64_t domain, uint64_t bus, uint64_t device,
                              uint64_t func) noexcept {
  return (domain << 32) | (bus << 8) | (device << 3) | func;
}

}  // namespace qvn

#endif  // QVN_SRC_BDF_H_
