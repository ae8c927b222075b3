// Interface for tools: field values with a status each, every process of a
// GPU, and handles of every GPU. (Being built: these answer
// QVNML_ERROR_FAILED until their readers land.)
#include "qvnml.h"

extern "C" {

qvnml_return_t qvnml_device_get_count_all(uint32_t* count) noexcept {
  (void)count;
  return QVNML_ERROR_FAILED;
}

qvnml_return_t qvnml_device_get_handle_by_index_all(uint32_t index,
                                                    qvnml_device_t** handle) noexcept {
  (void)index;
  (void)handle;
  return QVNML_ERROR_FAILED;
}

qvnml_return_t qvnml_device_get_handle_by_pci_bus_id_all(const char* bus_id,
                                                         qvnml_device_t** handle) noexcept {
  (void)bus_id;
  (void)handle;
  return QVNML_ERROR_FAILED;
}

qvnml_return_t qvnml_device_get_field_values(qvnml_device_t* handle, uint32_t count,
                                             qvnml_field_value_t* values) noexcept {
  (void)handle;
  (void)count;
  (void)values;
  return QVNML_ERROR_FAILED;
}

qvnml_return_t qvnml_device_get_processes(qvnml_device_t* handle, uint32_t* count,
                                          qvnml_process_info_t* infos) noexcept {
  (void)handle;
  (void)count;
  (void)infos;
  return QVNML_ERROR_FAILED;
}

}  // extern "C"
