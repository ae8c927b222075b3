/* Lists the GPUs with the facts the library reads at start-up.
 * Calling order: qvnml_init, qvnml_device_get_count, a handle per index,
 * per-device operations, qvnml_shutdown. */
#include <inttypes.h>
#include <stdio.h>

#include <qvnml.h>

/* Prints one block per GPU of the library's two-entry registry, main passing each handle to
   print_device, which copies the values out of the device record and formats them without reading
   sysfs again. */
static void print_device(uint32_t index, qvnml_device_t* device) {
  char name[64];
  qvnml_pci_info_t pci;
  uint32_t minor = 0;
  int32_t speed = 0, width = 0, generation = 0;
  int32_t max_speed = 0, max_width = 0, max_generation = 0;

  /* A name that does not fit leaves the buffer untouched, so it is terminated here before printf
     reads it as a string. */
  if (qvnml_device_get_name(device, name, sizeof name) != QVNML_SUCCESS) name[0] = '\0';
  /* The statuses from here on can be ignored, since these getters fail only on a null argument. */
  qvnml_device_get_pci_info(device, &pci);
  qvnml_device_get_minor_number(device, &minor);
  qvnml_device_get_pcie_speed(device, &speed);
  qvnml_device_get_curr_pcie_link_width(device, &width);
  qvnml_device_get_curr_pcie_link_generation(device, &generation);
  qvnml_device_get_pcie_link_max_speed(device, &max_speed);
  qvnml_device_get_max_pcie_link_width(device, &max_width);
  qvnml_device_get_max_pcie_link_generation(device, &max_generation);

  printf("GPU %" PRIu32 ": %s\n", index, name);
  printf("  bus id:       %s (domain %" PRIx64 ", bus %" PRIx64 ", device %" PRIx64
         ", function %" PRIx64 ")\n",
         pci.bus_id, pci.domain, pci.bus, pci.device, pci.func);
  printf("  minor number: %" PRIu32 "\n", minor);
  printf("  PCIe link:    %" PRId32 " GT/s x%" PRId32 ", gen %" PRId32 "\n", speed, width,
         generation);
  printf("  PCIe maximum: %" PRId32 " GT/s x%" PRId32 ", gen %" PRId32 "\n", max_speed, max_width,
         max_generation);
}

int main(void) {
  uint32_t count = 0;

  qvnml_init();
  /* A machine without GPUs still succeeds with a count of 0, so it prints "0 GPU(s) found" and
     exits with 0. */
  if (qvnml_device_get_count(&count) != QVNML_SUCCESS) return 1;
  printf("%" PRIu32 " GPU(s) found\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* device = NULL;
    if (qvnml_device_get_handle_by_index(i, &device) == QVNML_SUCCESS) print_device(i, device);
  }
  /* Must follow the loop, because shutdown zeroes the records that the handles point at. */
  qvnml_shutdown();
  return 0;
}
