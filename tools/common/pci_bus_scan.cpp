/*
 * Walks the PCI device directory in sysfs and keeps the functions whose vendor and base class
 * match, each with whether its driver link names qvngpu. A device whose attributes cannot be read
 * or parsed is left out, though it still marks the bus as listed. The result is sorted by bus id,
 * because readdir promises no order.
 */
#include "pci_bus_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "unique_fd.h"

namespace qvntools {
namespace {

constexpr char kPciDevices[] = "/sys/bus/pci/devices";
constexpr char kDriverName[] = "qvngpu";
constexpr unsigned long kDisplayBaseClass = 0x03;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A small attribute as a number ("0x1fae\n"). One read: the kernel gives an
// attribute whole to the first read. False when it cannot be read or parsed.
bool read_hex(const std::string& path, unsigned long* out) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char text[32] = {};
  // One byte is held back so that the zeroed buffer always ends in NUL, which strtoul needs to
  // stop.
  if (::read(fd.get(), text, sizeof text - 1) <= 0) return false;
  char* end = nullptr;
  *out = std::strtoul(text, &end, 16);
  return end != text && (*end == '\n' || *end == '\0');
}

// Whether the function's driver link names the maker's driver.
bool bound_to_driver(const std::string& dir) {
  char target[256] = {};
  const ssize_t n = ::readlink((dir + "/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink adds no NUL, so its count sets the length.
  const std::string link(target, static_cast<size_t>(n));
  const size_t slash = link.rfind('/');
  return link.substr(slash == std::string::npos ? 0 : slash + 1) == kDriverName;
}

}  // namespace

BusScan scan_bus_gpus() {
  BusScan scan;
  std::unique_ptr<DIR, DirCloser> dir(opendir(kPciDevices));
  if (!dir) return scan;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    scan.listed = true;
    const std::string path = std::string(kPciDevices) + "/" + name;
    unsigned long vendor = 0, class_code = 0;
    if (!read_hex(path + "/vendor", &vendor) || vendor != QVN_MAKER_VENDOR_ID) continue;
    // The class code holds the base class above two lower bytes: 0x030200 >> 16 is 0x03.
    if (!read_hex(path + "/class", &class_code) || class_code >> 16 != kDisplayBaseClass) continue;
    scan.gpus.push_back({name, bound_to_driver(path)});
  }
  std::sort(scan.gpus.begin(), scan.gpus.end(),
            [](const BusGpu& a, const BusGpu& b) { return a.bus_id < b.bus_id; });
  return scan;
}

}  // namespace qvntools
