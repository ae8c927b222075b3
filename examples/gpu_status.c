/* Reads a few numbers of every GPU in one call each, with a status per
 * number, as a monitoring tool does: the library's console lines silenced
 * (they would mix with this program's output), no trace log, every GPU of
 * the machine (not only the first two).
 * Calling order: qvnml_init, qvnml_device_get_count_all, a handle per
 * index, qvnml_device_get_field_values and qvnml_device_get_processes,
 * qvnml_shutdown. */
#include <inttypes.h>
#include <stdio.h>

#include <qvnml.h>

static const struct {
  qvnml_field_t field;
  const char* label;
  const char* unit;
  int64_t divisor; /* from the driver's unit to the one printed */
} fields[] = {
    {QVNML_FI_TEMP_INPUT, "temperature", "C", 1},
    {QVNML_FI_POWER_AVERAGE, "power", "W", 1},
    {QVNML_FI_CLOCK_GFX, "graphics clock", "MHz", 1000000},
    {QVNML_FI_UTIL_GPU, "utilisation", "%", 1},
    {QVNML_FI_MEM_FB_USED, "memory used", "MiB", 1024 * 1024},
};
enum { field_count = sizeof fields / sizeof fields[0] };

static void print_gpu(uint32_t index, qvnml_device_t* gpu) {
  qvnml_field_value_t values[field_count];
  for (int i = 0; i < field_count; ++i) values[i].field = fields[i].field;
  if (qvnml_device_get_field_values(gpu, field_count, values) != QVNML_SUCCESS) return;

  printf("GPU %" PRIu32 "\n", index);
  for (int i = 0; i < field_count; ++i) {
    if (values[i].status == QVNML_SUCCESS)
      printf("  %-15s %" PRId64 " %s\n", fields[i].label, values[i].value / fields[i].divisor,
             fields[i].unit);
    else
      printf("  %-15s unavailable: %s\n", fields[i].label, qvnml_error_string(values[i].status));
  }

  /* A capacity of 0 asks for the number: "insufficient size" when there
   * are processes, with the number needed in processes. */
  uint32_t processes = 0;
  qvnml_return_t status = qvnml_device_get_processes(gpu, &processes, NULL);
  if (status == QVNML_SUCCESS || status == QVNML_ERROR_INSUFFICIENT_SIZE)
    printf("  processes       %" PRIu32 "\n", processes);
  else
    printf("  processes       unavailable: %s\n", qvnml_error_string(status));
}

int main(void) {
  uint32_t count = 0;

  qvnml_set_console(-1);
  qvnml_set_trace_log(NULL);
  qvnml_init();
  if (qvnml_device_get_count_all(&count) != QVNML_SUCCESS) return 1;
  printf("%" PRIu32 " GPU(s)\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* gpu = NULL;
    if (qvnml_device_get_handle_by_index_all(i, &gpu) == QVNML_SUCCESS) print_gpu(i, gpu);
  }
  qvnml_shutdown();
  return 0;
}
