// Display status, bus identifier lookup and PCI info; memory usage and driver version from
// the driver's debug dump.
#include "qvnml.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "console.h"
#include "debug_text.h"
#include "driver_values.h"
#include "file_read.h"
#include "nodes.h"
#include "owners.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

constexpr int32_t kConnectorCapacity = 20;

constexpr char kDebugDumpPath[] = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";

// The carriage return and line feed are the control characters themselves.
constexpr char kVersionPattern[] = "^UM info: ([0-9]*.[0-9]*).*\r?\n^KM info: ([0-9]*.[0-9]*)";

// Reads the dump whole into `dump`, whose first buffer is allocated, and
// terminates it. Failures to open the file or to read its start are
// printed; the trace events of growing belong to the operation `owner`.
qvnml_return_t read_debug_dump(const char* owner, qvn::GrowingText* dump) noexcept {
  qvn::UniqueFd fd(open(kDebugDumpPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    qvn::console_printf("open error\n");
    qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(err).c_str(), kDebugDumpPath);
    return QVNML_ERROR_FAILED;
  }
  switch (qvn::read_growing(fd.get(), dump)) {
    case qvn::GrowingEnd::kWhole:
      return QVNML_SUCCESS;
    case qvn::GrowingEnd::kFirstReadFailed:
      qvn::console_printf("read %s error\n", kDebugDumpPath);
      qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(dump->err).c_str(),
                          kDebugDumpPath);
      return QVNML_ERROR_FAILED;
    case qvn::GrowingEnd::kNoRoom:
      QVN_TRACE_AS(owner, "An error occurred when remalloc %zu bytes to readbuf!", dump->refused);
      return QVNML_ERROR_FAILED;
    case qvn::GrowingEnd::kRereadFailed:
      QVN_TRACE_AS(owner, "reread failed!");
      return QVNML_SUCCESS;
  }
  return QVNML_ERROR_FAILED;
}

void free_entries(char** entries, int count) noexcept {
  for (int i = 0; i < count; ++i) free(entries[i]);
}

}  // namespace

extern "C" {

// A display counts as attached when the HDMI connector says so, or else
// the DisplayPort connector; the DisplayPort node is read only when needed.
qvnml_return_t qvnml_device_get_display_status(qvnml_device_t* handle,
                                               uint32_t* connected) noexcept {
  if (handle == nullptr || connected == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  char hdmi[qvn::kPathSize];
  char dp[qvn::kPathSize];
  qvn::form_connector_path(hdmi, sizeof hdmi, handle->card_path, qvn::kConnectors[0]);
  qvn::form_connector_path(dp, sizeof dp, handle->card_path, qvn::kConnectors[1]);
  QVN_TRACE("hdmi_node_path_name is %s", hdmi);
  QVN_TRACE("dp_node_path_name is %s", dp);

  char status[kConnectorCapacity] = "";
  read_from_node(hdmi, status, sizeof status);
  QVN_TRACE("hdmi_status is %s", status);
  if (qvn::says_connected(status)) {
    *connected = 1;
    return QVNML_SUCCESS;
  }
  *connected = 0;
  status[0] = '\0';
  read_from_node(dp, status, sizeof status);
  if (qvn::says_connected(status)) *connected = 1;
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
  qvn::console_printf("Unable to find a GPU with matching bus ID\n");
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

// The memory pools of the driver's debug dump; both GPUs read gpu00's.
qvnml_return_t qvnml_device_get_mem_info(qvnml_device_t* device,
                                         qvnml_mem_info_t* mem_info) noexcept {
  if (device == nullptr || mem_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  QVN_TRACE("enter qvnml_device_get_mem_info");
  qvn::GrowingText dump;
  if (!qvn::allocate_growing(&dump)) {
    QVN_TRACE("An error occurred when malloc %zu bytes to readbuf!", qvn::kFirstGrowingSize);
    return QVNML_ERROR_FAILED;
  }
  if (geteuid() != 0) {
    QVN_TRACE("system is not root");
    *mem_info = {};
    return QVNML_ERROR_NO_PERMISSION;
  }
  qvnml_return_t rc = read_debug_dump(__func__, &dump);
  if (rc != QVNML_SUCCESS) return rc;
  QVN_TRACE_TEXT(dump.text.get(), "Buffer size:%zu\n\n%s", dump.capacity);
  QVN_TRACE("memory address is %p", static_cast<void*>(mem_info));

  char* entries[5];
  int32_t matched = pick_regex(dump.text.get(), qvn::kMemoryPattern, 4, entries);
  dump.text.reset();
  // Without a match there are no figures: the record stays as it was.
  if (matched != 0) {
    QVN_TRACE("exit qvnml_device_get_mem_info");
    return QVNML_ERROR_FAILED;
  }
  QVN_TRACE("value1:%s, value2:%s, value3:%s, value4:%s", entries[1], entries[2], entries[3],
            entries[4]);
  QVN_TRACE("memory address is %p", static_cast<void*>(mem_info));
  mem_info->fb_free = strtoll(entries[1], nullptr, 10);
  mem_info->fb_total = strtoll(entries[2], nullptr, 10);
  mem_info->fb_used = mem_info->fb_total - mem_info->fb_free;
  mem_info->sys_free = strtoll(entries[3], nullptr, 10);
  mem_info->sys_total = strtoll(entries[4], nullptr, 10);
  mem_info->sys_used = mem_info->sys_total - mem_info->sys_free;
  QVN_TRACE(
      "fb_free:%lld byte, fb_total:%lld byte, fb_used:%lld byte; sys_free:%lld byte, "
      "sys_total:%lld byte, sys_used:%lld byte",
      static_cast<long long>(mem_info->fb_free), static_cast<long long>(mem_info->fb_total),
      static_cast<long long>(mem_info->fb_used), static_cast<long long>(mem_info->sys_free),
      static_cast<long long>(mem_info->sys_total), static_cast<long long>(mem_info->sys_used));
  free_entries(entries, 5);
  QVN_TRACE("exit qvnml_device_get_mem_info");
  return QVNML_SUCCESS;
}

// The kernel-mode and user-mode driver versions of the debug dump.
qvnml_return_t qvnml_device_get_driver_version(qvnml_device_t* device,
                                               qvnml_driver_version_t* version) noexcept {
  if (device == nullptr || version == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  qvn::GrowingText dump;
  if (!qvn::allocate_growing(&dump)) {
    QVN_TRACE("An error occurred when malloc %zu bytes to readbuf!", qvn::kFirstGrowingSize);
    return QVNML_ERROR_FAILED;
  }
  static const char kUnknown[] = "N/A";
  char* entries[3] = {const_cast<char*>(kUnknown), const_cast<char*>(kUnknown),
                      const_cast<char*>(kUnknown)};
  if (geteuid() != 0) {
    QVN_TRACE("system is not root");
    for (char* field : {version->ddk, version->kmd, version->umd}) {
      qvn::copy_text(field, sizeof version->ddk, kUnknown);
    }
    return QVNML_ERROR_NO_PERMISSION;
  }
  qvnml_return_t rc = read_debug_dump(__func__, &dump);
  if (rc != QVNML_SUCCESS) return rc;
  QVN_TRACE_TEXT(dump.text.get(), "%s");

  int32_t matched = pick_regex(dump.text.get(), kVersionPattern, 2, entries);
  dump.text.reset();
  QVN_TRACE("ret is %d", matched);
  QVN_TRACE("value1:%s, value2:%s", entries[1], entries[2]);
  // Group 1 is the user-mode ("UM info") version, group 2 the kernel-mode one.
  qvn::copy_text(version->ddk, sizeof version->ddk, kUnknown);
  qvn::copy_text(version->kmd, sizeof version->kmd, entries[2]);
  qvn::copy_text(version->umd, sizeof version->umd, entries[1]);
  QVN_TRACE("driver ver is: DDK:%s KMD:%s UMD:%s", version->ddk, version->kmd, version->umd);
  if (matched == 0) free_entries(entries, 3);
  return QVNML_SUCCESS;
}

}  // extern "C"
