// The maker's GPUs as the PCI bus lists them, read from
// /sys/bus/pci/devices/*/{vendor,class} as any user may: what the health
// checks compare with the GPUs the driver gives the library. The out-of-band
// initialisation is never used for this; it needs root and rewrites the
// library's registry.
#ifndef QVN_TOOLS_PCI_BUS_SCAN_H_
#define QVN_TOOLS_PCI_BUS_SCAN_H_

#include <string>
#include <vector>

namespace qvntools {

// A display-class function of the maker on the bus.
struct BusGpu {
  std::string bus_id;    // "0000:03:00.0"
  bool bound_to_driver;  // its driver link names qvngpu
};

struct BusScan {
  // /sys/bus/pci/devices lists any device at all: a machine with GPUs has a
  // bus, so an empty or missing listing (a container without it) is no
  // listing to judge by.
  bool listed = false;
  std::vector<BusGpu> gpus;  // in bus order
};

// Lists the maker's display-class functions on the bus (class 0x03xxxx).
BusScan scan_bus_gpus();

}  // namespace qvntools

#endif  // QVN_TOOLS_PCI_BUS_SCAN_H_
