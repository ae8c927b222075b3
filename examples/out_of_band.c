/* Reads the GPUs out-of-band, without the kernel driver: finds them on the
 * PCI bus, takes the firmware's snapshot from BAR4 and reads the core
 * voltage, temperature and fan speed live from BAR4.
 * Calling order: qvnml_out_of_band_init, qvnml_device_get_count, a handle
 * per index, qvnml_device_query_by_out_of_band, qvnml_shutdown. */
#include <inttypes.h>
#include <stdio.h>

#include <qvnml.h>

static void print_device(uint32_t index, qvnml_device_t* device) {
  qvnml_device_query_t query = {0};

  qvnml_device_query_by_out_of_band(device, &query);
  printf("GPU %" PRIu32 ": %s (device %04" PRIx64 " at %04" PRIx64 ":%02" PRIx64 ":%02" PRIx64
         ".%" PRIx64 ")\n",
         index, query.name, query.pci_device_id, query.pci_domain, query.pci_bus, query.pci_device,
         query.pci_function);
  printf("  VBIOS:        %s\n", query.vbios_version);
  printf("  firmware:     %s\n", query.fw_ver);
  printf("  clocks (MHz): graphics %" PRIu32 ", memory %" PRIu32 ", ACPU %" PRIu32 ", CMCU %" PRIu32
         ", NDF %" PRIu32 "\n",
         query.gfx_freq, query.gddr_phys_freq, query.acpu_freq, query.cmcu_freq, query.ndf_freq);
  printf("  memory:       %" PRId64 "\n", query.fb_total);
  printf("  temperature:  %" PRId32 "\n", query.temp_input);
  printf("  core voltage: %" PRId32 " mV\n", query.power_voltage);
  printf("  fan speed:    %" PRId32 "\n", query.fan_speed);
}

int main(void) {
  uint32_t count = 0;

  qvnml_out_of_band_init();
  if (qvnml_device_get_count(&count) != QVNML_SUCCESS) return 1;
  printf("%" PRIu32 " GPU(s) on the PCI bus\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* device = NULL;
    if (qvnml_device_get_handle_by_index(i, &device) == QVNML_SUCCESS) print_device(i, device);
  }
  qvnml_shutdown();
  return 0;
}
