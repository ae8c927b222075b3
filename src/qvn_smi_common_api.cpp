// Display status, bus identifier lookup and PCI info.
#include "qvnml.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nodes.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

constexpr int32_t kConnectorCapacity = 20;

// The card number N with which the card path ends.
unsigned long card_number(const char* card_path) noexcept {
  const char* digits = card_path + strlen(card_path);
  while (digits > card_path && isdigit(static_cast<unsigned char>(digits[-1]))) --digits;
  return strtoul(digits, nullptr, 10);
}

bool says_connected(const char* status) noexcept {
  return strcmp(status, "connected") == 0;
}

}  // namespace

extern "C" {

// A display counts as attached when the HDMI connector says so, or else
// the DisplayPort connector; the DisplayPort node is read only when needed.
qvnml_return_t qvnml_device_get_display_status(qvnml_device_t* handle,
                                               uint32_t* connected) noexcept {
  if (handle == nullptr || connected == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  unsigned long card = card_number(handle->card_path);
  char hdmi[qvn::kPathSize];
  char dp[qvn::kPathSize];
  snprintf(hdmi, sizeof hdmi, "%s/card%lu-HDMI-A-1/status", handle->card_path, card);
  snprintf(dp, sizeof dp, "%s/card%lu-DP-1/status", handle->card_path, card);
  QVN_TRACE("hdmi_node_path_name is %s", hdmi);
  QVN_TRACE("dp_node_path_name is %s", dp);

  char status[kConnectorCapacity] = "";
  read_from_node(hdmi, status, sizeof status);
  QVN_TRACE("hdmi_status is %s", status);
  if (says_connected(status)) {
    *connected = 1;
    return QVNML_SUCCESS;
  }
  *connected = 0;
  status[0] = '\0';
  read_from_node(dp, status, sizeof status);
  if (says_connected(status)) *connected = 1;
  return QVNML_SUCCESS;
}

// The comparison is on the four numbers, so the case of the hexadecimal
// digits does not matter. A text that does not parse matches no GPU.
qvnml_return_t qvnml_device_get_handle_by_pci_bus_id(qvnml_device_t** handle,
                                                     const char* pci_bus_id) noexcept {
  QVN_TRACE("enter api function qvnml_device_get_handle_by_bdfid");
  if (handle == nullptr || pci_bus_id == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;

  for (int i = 0; i < qvn::recorded_devices(); ++i) {
    uint64_t domain = 0, bus = 0, device = 0, func = 0;
    int32_t parsed = parse_dbdf(pci_bus_id, &domain, &bus, &device, &func);
    QVN_TRACE("domain %lx, bus %lx, device %lx, func %lx", domain, bus, device, func);
    const qvnml_device_t& record = globals.devices[i];
    if (parsed == 0 && domain == record.domain && bus == record.bus && device == record.device &&
        func == record.func) {
      QVN_TRACE(" for i %d, domain %lx, bus %lx, device %lx, func %lx", i, record.domain,
                record.bus, record.device, record.func);
      *handle = &globals.devices[i];
      return QVNML_SUCCESS;
    }
  }
  printf("Unable to find a GPU with matching bus ID\n");
  return QVNML_ERROR_NOT_FOUND;
}

qvnml_return_t qvnml_device_get_pci_info(qvnml_device_t* handle,
                                         qvnml_pci_info_t* pci_info) noexcept {
  if (handle == nullptr || pci_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  pci_info->domain = handle->domain;
  pci_info->bus = handle->bus;
  pci_info->device = handle->device;
  pci_info->bdfid = handle->bdfid;
  pci_info->func = handle->func;
  qvn::copy_text(pci_info->bus_id, sizeof pci_info->bus_id, handle->bus_id);
  return QVNML_SUCCESS;
}

}  // extern "C"
