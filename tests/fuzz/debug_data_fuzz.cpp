// The driver's debugfs texts: each input becomes both the status file and
// the debug dump of the built-in machine, and the utilisation, memory and
// driver version readings run on them into records of exactly their size.
#include <string>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::all_bytes;
using qvnfuzz::expect;

const std::string kStatus = "/sys/kernel/debug/qvngpu/status";
const std::string kDump = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";

// A match fills the five percentages; without one the record stays.
void check_utilisation(qvnml_device_t* gpu) {
  auto util = qvnfuzz::exact<qvnml_util_info_t>(0xaa);
  qvnml_return_t rc = qvnml_device_get_util_info(gpu, util.get());
  const std::string printed = qvnfuzz::take_console();
  expect(rc == QVNML_SUCCESS, "utilisation gave %d", rc);
  expect(printed.empty() || printed == "NO match!\n", "utilisation printed \"%s\"",
         printed.c_str());
  if (!printed.empty())
    expect(all_bytes(util.get(), sizeof *util, 0xaa), "utilisation without a match wrote");
}

// The pools' figures are digit runs, so none is negative, and each used
// size is its total less its free size; without figures the record stays.
void check_memory(qvnml_device_t* gpu) {
  auto mem = qvnfuzz::exact<qvnml_mem_info_t>(0xaa);
  qvnml_return_t rc = qvnml_device_get_mem_info(gpu, mem.get());
  const std::string printed = qvnfuzz::take_console();
  if (rc != QVNML_SUCCESS) {
    expect(all_bytes(mem.get(), sizeof *mem, 0xaa), "memory reading %d wrote its record", rc);
    return;
  }
  expect(printed.empty(), "memory reading printed \"%s\"", printed.c_str());
  const qvnml_mem_info_t& m = *mem;
  expect(m.fb_free >= 0 && m.fb_total >= 0 && m.sys_free >= 0 && m.sys_total >= 0,
         "a negative pool figure");
  expect(m.fb_used == m.fb_total - m.fb_free && m.sys_used == m.sys_total - m.sys_free,
         "used sizes are not total less free");
}

// Three terminated texts of at most 9 characters; "N/A" where none matched.
void check_version(qvnml_device_t* gpu) {
  auto version = qvnfuzz::exact<qvnml_driver_version_t>(0xaa);
  qvnml_return_t rc = qvnml_device_get_driver_version(gpu, version.get());
  const std::string printed = qvnfuzz::take_console();
  expect(rc == QVNML_SUCCESS, "driver version gave %d", rc);
  const qvnml_driver_version_t& v = *version;
  for (const char* field : {v.ddk, v.kmd, v.umd}) {
    expect(qvnfuzz::terminated(field, sizeof v.ddk), "a version text is not terminated");
  }
  expect(strcmp(v.ddk, "N/A") == 0, "ddk is \"%s\"", v.ddk);
  if (!printed.empty()) {
    expect(printed == "match unsuccessful!\n", "driver version printed \"%s\"", printed.c_str());
    expect(strcmp(v.kmd, "N/A") == 0 && strcmp(v.umd, "N/A") == 0, "versions without a match");
  }
}

// The same figures as field values, each with its own status.
void check_field_values(qvnml_device_t* gpu) {
  const uint32_t first = QVNML_FI_UTIL_GPU, count = QVNML_FI_MEM_SYS_USED - first + 1;
  auto values = qvnfuzz::exact<qvnml_field_value_t>(0xaa, count * sizeof(qvnml_field_value_t));
  for (uint32_t i = 0; i < count; ++i) values.get()[i].field = first + i;
  if (qvnml_device_get_field_values(gpu, count, values.get()) != QVNML_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    const qvnml_field_value_t& v = values.get()[i];
    expect(v.status == QVNML_SUCCESS || v.value == 0, "field %u: value without success", first + i);
  }
  expect(qvnfuzz::take_console().empty(), "field values printed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvnfuzz::start_machine(qvnsim::Scenario::default_machine(), /*plain=*/true);
  qvnml_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qvnfuzz::rewrite(kStatus, text);
  qvnfuzz::rewrite(kDump, text);
  qvnfuzz::begin_input();
  qvnml_device_t* gpu = nullptr;
  expect(qvnml_device_get_handle_by_index(0, &gpu) == QVNML_SUCCESS, "no GPU");
  check_utilisation(gpu);
  check_memory(gpu);
  check_version(gpu);
  check_field_values(gpu);
  qvnfuzz::end_input();
  return 0;
}
