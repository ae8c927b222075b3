/*
 * Sets the number of GPUs the library read against a scan of the PCI bus and words the difference
 * as a notice.
 */
#include "unread_gpus.h"

#include "pci_bus_scan.h"

namespace qvntools {

GpuCount count_gpus(size_t read, bool out_of_band) {
  GpuCount count;
  count.read = read;
  // Below its limit the library read every GPU it was given: no scan.
  if (read < kLibraryGpuLimit) return count;
  for (const BusGpu& gpu : scan_bus_gpus().gpus) {
    if (out_of_band || gpu.bound_to_driver) ++count.listed;
  }
  // The comparison keeps the unsigned subtraction from wrapping: 17 listed and 16 read give 1, 15
  // listed leave 0.
  if (count.listed > read) count.unread = count.listed - read;
  return count;
}

std::string unread_notice(const GpuCount& count, const char* not_what) {
  if (count.unread == 0) return "";
  return std::to_string(count.listed) + " GPUs on the bus, " + std::to_string(count.read) +
         " read: " + std::to_string(count.unread) + " " + not_what +
         " (the library reads at most " + std::to_string(kLibraryGpuLimit) + ")";
}

}  // namespace qvntools
