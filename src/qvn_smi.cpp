// Device registry: discovery of the maker's GPUs among the DRM cards, the
// facts read once at start-up, handles and shutdown.
#include "qvnml.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bdf.h"
#include "console.h"
#include "driver_nodes.h"
#include "driver_values.h"
#include "owners.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

qvnml_registry_t globals;

namespace {

constexpr char kDrmClassDir[] = "/sys/class/drm";
constexpr int kHwmonCandidates = 99;  // hwmon0 to hwmon98

// The further GPUs, the third to the sixteenth in card-number order: the
// library's own table, since `globals` holds two records only.
qvnml_device_t g_further[qvn::kMaxFurtherDevices];
int g_further_count = 0;

// The four link nodes, in the order they are read.
struct LinkNode {
  const qvn::DriverNode& node;
  char (qvnml_device_t::*path)[256];
  int32_t qvnml_device_t::*value;
  int32_t qvnml_device_t::*generation;  // set from a speed node only
  const char* label;                    // names the value in its trace event
};

constexpr LinkNode kLinkNodes[] = {
    {qvn::nodes::kLinkSpeedCurrent, &qvnml_device_t::current_link_speed_node,
     &qvnml_device_t::pcie_speed, &qvnml_device_t::curr_pcie_link_generation, "curr_link_speed"},
    {qvn::nodes::kLinkWidthCurrent, &qvnml_device_t::current_link_width_node,
     &qvnml_device_t::curr_pcie_link_width, nullptr, "curr_link_width"},
    {qvn::nodes::kLinkSpeedMax, &qvnml_device_t::max_link_speed_node,
     &qvnml_device_t::pcie_link_max_speed, &qvnml_device_t::max_pcie_link_generation,
     "max_link_speed"},
    {qvn::nodes::kLinkWidthMax, &qvnml_device_t::max_link_width_node,
     &qvnml_device_t::max_pcie_link_width, nullptr, "max_link_width"},
};

// Forms the path of a node of the card path into one of the record's own
// path fields. The path is formed apart and then copied, because the card
// path lies in the same record.
template <size_t kWidth>
void form_node_path(char (&out_path)[kWidth], const char* card_path,
                    const qvn::DriverNode& node) noexcept {
  char formed[kWidth];
  snprintf(formed, sizeof formed, "%s/%s", card_path, node.name);
  qvn::copy_text(out_path, kWidth, formed);
}

// Copies one start-up fact of the record.
template <typename T>
qvnml_return_t copy_fact(const qvnml_device_t* handle, T qvnml_device_t::*field, T* out) noexcept {
  if (handle == nullptr || out == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *out = handle->*field;
  return QVNML_SUCCESS;
}

}  // namespace

int qvn::recorded_devices() noexcept {
  int count = globals.device_count;
  return count < 0 ? 0 : (count > kMaxDevices ? kMaxDevices : count);
}

// Further GPUs follow only a full registry: discovery records them only
// after both slots, and the exported count may have been changed since.
int qvn::all_devices() noexcept {
  int recorded = recorded_devices();
  return recorded + (recorded == kMaxDevices ? g_further_count : 0);
}

qvnml_device_t* qvn::device_at(int index) noexcept {
  int recorded = recorded_devices();
  if (index < 0 || index >= all_devices()) return nullptr;
  return index < recorded ? &globals.devices[index] : &g_further[index - recorded];
}

bool qvn::is_current_device(const qvnml_device_t* handle) noexcept {
  for (int i = 0; i < all_devices(); ++i) {
    if (handle == device_at(i)) return true;
  }
  return false;
}

void qvn::forget_further_devices() noexcept {
  memset(g_further, 0, sizeof g_further);
  g_further_count = 0;
}

qvnml_device_t* qvn::reset_further_devices(int count) noexcept {
  forget_further_devices();
  g_further_count = count < 0 ? 0 : (count > kMaxFurtherDevices ? kMaxFurtherDevices : count);
  return g_further;
}

extern "C" {

qvnml_return_t qvnml_init(void) noexcept {
  QVN_TRACE("enter qvnml_init");
  discover_qvngpu_devices();
  get_product_name();
  get_product_dbdf();
  get_link_info();
  get_product_hwmon_path();
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_shutdown(void) noexcept {
  QVN_TRACE("enter qvnml_shutdown");
  memset(&globals, 0, sizeof globals);
  qvn::forget_further_devices();
  return QVNML_SUCCESS;
}

// Cards are tried by number up to the count of entries that begin with
// "card"; connector entries such as card0-DP-1 count too, so the count is
// only an upper bound for the card numbers. The first two GPUs go into the
// registry, the next ones into the table of further GPUs, each starting
// from a zeroed record; beyond sixteen GPUs the rest are left out.
int32_t discover_qvngpu_devices(void) noexcept {
  qvn::UniqueDir drm(opendir(kDrmClassDir));
  if (!drm) {
    qvn::console_printf("Open failed, there's no such path");
    return 0;
  }
  int count = 0;
  while (const dirent* entry = readdir(drm.get())) {
    if (strncmp(entry->d_name, "card", 4) == 0) ++count;
  }
  QVN_TRACE("count is: %d", count);

  char vendor[8];
  snprintf(vendor, sizeof vendor, "0x%04x", static_cast<unsigned>(QVNML_PCI_VENDOR_ID));
  int filled = 0, further = 0, left_out = 0;
  for (int card = 0; card < count; ++card) {
    char card_path[256];
    snprintf(card_path, sizeof card_path, "%s/card%d", kDrmClassDir, card);
    if (!qvn::is_directory(card_path)) continue;

    char vendor_node[50];
    snprintf(vendor_node, sizeof vendor_node, "%.35s/%s", card_path, qvn::nodes::kVendor.name);
    char text[20] = {};
    if (read_from_node(vendor_node, text, sizeof text) != 0 || strcmp(text, vendor) != 0) continue;

    if (filled < qvn::kMaxDevices) {
      qvnml_device_t& device = globals.devices[filled++];
      qvn::copy_text(device.card_path, sizeof device.card_path, card_path);
      device.minor_number = static_cast<uint32_t>(card);
      QVN_TRACE("True Card path is %s", card_path);
    } else if (further < qvn::kMaxFurtherDevices) {
      qvnml_device_t& device = g_further[further++];
      device = qvnml_device_t{};
      qvn::copy_text(device.card_path, sizeof device.card_path, card_path);
      device.minor_number = static_cast<uint32_t>(card);
      QVN_TRACE("further card path is %s", card_path);
    } else {
      ++left_out;
    }
  }
  drm.reset();
  if (left_out > 0) {
    QVN_TRACE("more than %d GPUs: the last %d left out", qvn::kMaxAllDevices, left_out);
  }
  globals.device_count = filled;
  g_further_count = further;
  QVN_TRACE("true_count is: %d", globals.device_count);
  return 0;
}

int32_t get_product_name(void) noexcept {
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t& device = *qvn::device_at(i);
    form_node_path(device.product_name_node, device.card_path, qvn::nodes::kProductName);
    read_from_node(device.product_name_node, device.name, sizeof device.name);
    QVN_TRACE("get_product_name: architecture %s", device.name);
  }
  return 0;
}

int32_t get_product_dbdf(void) noexcept {
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t& device = *qvn::device_at(i);
    form_node_path(device.dbdf_node, device.card_path, qvn::nodes::kDbdf);
    read_from_node(device.dbdf_node, device.bus_id, sizeof device.bus_id);
    QVN_TRACE("dbdf %s", device.bus_id);
    parse_dbdf(device.bus_id, &device.domain, &device.bus, &device.device, &device.func);
    device.bdfid = qvn::combine_bdfid(device.domain, device.bus, device.device, device.func);
    QVN_TRACE("domain is %lx, bus is %lx, device is %lx, func is %lx, bdfid is %lx", device.domain,
              device.bus, device.device, device.func, device.bdfid);
  }
  return 0;
}

int32_t get_link_info(void) noexcept {
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t& device = *qvn::device_at(i);
    for (const LinkNode& link : kLinkNodes) {
      form_node_path(device.*link.path, device.card_path, link.node);
      const char* path = device.*link.path;
      QVN_TRACE("%s", path);
      char text[64] = {};
      read_from_node(path, text, sizeof text);
      device.*link.value = qvn::leading_i32(text);
      if (link.generation != nullptr) {
        device.*link.generation = qvn::generation_of_speed(strtod(text, nullptr));
      }
      QVN_TRACE("%s is: %d", link.label, device.*link.value);
    }
  }
  return 0;
}

int32_t get_product_hwmon_path(void) noexcept {
  if (qvn::recorded_devices() == 0) return -1;
  int32_t result = 0;
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t& device = *qvn::device_at(i);
    bool found = false;
    for (int n = 0; n < kHwmonCandidates && !found; ++n) {
      char candidate[128];
      snprintf(candidate, sizeof candidate, "%.90s/device/hwmon/hwmon%d", device.card_path, n);
      qvn::UniqueDir dir(opendir(candidate));
      if (dir) {
        qvn::copy_text(device.hwmon_path, sizeof device.hwmon_path, candidate);
        QVN_TRACE("hwmon path name:%s", device.hwmon_path);
        found = true;
      }
    }
    if (!found) result = -1;
  }
  return result;
}

qvnml_return_t qvnml_device_get_count(uint32_t* count) noexcept {
  if (count == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *count = static_cast<uint32_t>(globals.device_count);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_handle_by_index(uint32_t index, qvnml_device_t** handle) noexcept {
  if (handle == nullptr || index >= static_cast<uint32_t>(qvn::recorded_devices())) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  *handle = &globals.devices[index];
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_name(qvnml_device_t* handle, char* name, uint32_t length) noexcept {
  if (handle == nullptr || name == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  size_t name_length = strnlen(handle->name, sizeof handle->name - 1);
  if (length < name_length + 1) return QVNML_ERROR_INSUFFICIENT_SIZE;
  memcpy(name, handle->name, name_length);
  name[name_length] = '\0';
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_minor_number(qvnml_device_t* handle,
                                             uint32_t* minor_number) noexcept {
  return copy_fact(handle, &qvnml_device_t::minor_number, minor_number);
}

qvnml_return_t qvnml_device_get_pcie_speed(qvnml_device_t* handle, int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::pcie_speed, value);
}

qvnml_return_t qvnml_device_get_curr_pcie_link_width(qvnml_device_t* handle,
                                                     int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::curr_pcie_link_width, value);
}

qvnml_return_t qvnml_device_get_pcie_link_max_speed(qvnml_device_t* handle,
                                                    int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::pcie_link_max_speed, value);
}

qvnml_return_t qvnml_device_get_max_pcie_link_width(qvnml_device_t* handle,
                                                    int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::max_pcie_link_width, value);
}

qvnml_return_t qvnml_device_get_curr_pcie_link_generation(qvnml_device_t* handle,
                                                          int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::curr_pcie_link_generation, value);
}

qvnml_return_t qvnml_device_get_max_pcie_link_generation(qvnml_device_t* handle,
                                                         int32_t* value) noexcept {
  return copy_fact(handle, &qvnml_device_t::max_pcie_link_generation, value);
}

}  // extern "C"
