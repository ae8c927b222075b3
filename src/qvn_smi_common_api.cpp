// Bus identifier lookup and PCI info.
#include "qvnml.h"

#include <stdio.h>
#include <string.h>

#include "registry.h"
#include "text.h"
#include "trace.h"

extern "C" {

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
