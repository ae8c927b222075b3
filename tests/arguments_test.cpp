// Every operation refuses a null handle or pointer before it prints,
// traces or touches anything.
#include "gpu_test.h"

namespace qvntest {
namespace {

struct NullCall {
  const char* name;
  QVN_ROW_NAMED(NullCall)
  std::function<int32_t(qvnml_device_t* device)> call;  // device is a valid handle
  int32_t want;
};

class NullArguments : public GpuTest, public ::testing::WithParamInterface<NullCall> {};

TEST_P(NullArguments, RefusedWithoutSideEffects) {
  boot();
  qvnml_init();
  qvnml_registry_t before = globals;
  size_t events = trace_events().size();
  int32_t rc = 0;
  std::string console = capture_stdout([&] { rc = GetParam().call(handle(0)); });
  EXPECT_EQ(rc, GetParam().want);
  EXPECT_EQ(console, "");
  EXPECT_EQ(trace_events().size(), events);
  EXPECT_EQ(memcmp(&before, &globals, sizeof before), 0);
}

int32_t* no_int = nullptr;
uint32_t* no_uint = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Registry, NullArguments,
    ::testing::Values(
        NullCall{"count", [](qvnml_device_t*) { return qvnml_device_get_count(nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"handle_by_index",
                 [](qvnml_device_t*) { return qvnml_device_get_handle_by_index(0, nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"name_handle",
                 [](qvnml_device_t*) {
                   char buf[64];
                   return qvnml_device_get_name(nullptr, buf, sizeof buf);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"name_buffer",
                 [](qvnml_device_t* d) { return qvnml_device_get_name(d, nullptr, 64); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"pci_info_handle",
                 [](qvnml_device_t*) {
                   qvnml_pci_info_t info;
                   return qvnml_device_get_pci_info(nullptr, &info);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"pci_info_record",
                 [](qvnml_device_t* d) { return qvnml_device_get_pci_info(d, nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"minor_handle",
                 [](qvnml_device_t*) {
                   uint32_t m;
                   return qvnml_device_get_minor_number(nullptr, &m);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"minor_place",
                 [](qvnml_device_t* d) { return qvnml_device_get_minor_number(d, no_uint); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"link_getters_handle",
                 [](qvnml_device_t*) {
                   int32_t v;
                   int32_t worst = QVNML_ERROR_INVALID_ARGUMENT;
                   for (auto getter : {qvnml_device_get_pcie_speed,
                                       qvnml_device_get_curr_pcie_link_width,
                                       qvnml_device_get_pcie_link_max_speed,
                                       qvnml_device_get_max_pcie_link_width,
                                       qvnml_device_get_curr_pcie_link_generation,
                                       qvnml_device_get_max_pcie_link_generation}) {
                     if (getter(nullptr, &v) != QVNML_ERROR_INVALID_ARGUMENT) worst = -100;
                   }
                   return worst;
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"link_getters_place",
                 [](qvnml_device_t* d) {
                   int32_t worst = QVNML_ERROR_INVALID_ARGUMENT;
                   for (auto getter : {qvnml_device_get_pcie_speed,
                                       qvnml_device_get_curr_pcie_link_width,
                                       qvnml_device_get_pcie_link_max_speed,
                                       qvnml_device_get_max_pcie_link_width,
                                       qvnml_device_get_curr_pcie_link_generation,
                                       qvnml_device_get_max_pcie_link_generation}) {
                     if (getter(d, no_int) != QVNML_ERROR_INVALID_ARGUMENT) worst = -100;
                   }
                   return worst;
                 },
                 QVNML_ERROR_INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<NullCall>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DebugData, NullArguments,
    ::testing::Values(
        NullCall{"util_handle",
                 [](qvnml_device_t*) {
                   qvnml_util_info_t util;
                   return qvnml_device_get_util_info(nullptr, &util);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"util_record",
                 [](qvnml_device_t* d) { return qvnml_device_get_util_info(d, nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"mem_handle",
                 [](qvnml_device_t*) {
                   qvnml_mem_info_t mem;
                   return qvnml_device_get_mem_info(nullptr, &mem);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"mem_record",
                 [](qvnml_device_t* d) { return qvnml_device_get_mem_info(d, nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"version_handle",
                 [](qvnml_device_t*) {
                   qvnml_driver_version_t version;
                   return qvnml_device_get_driver_version(nullptr, &version);
                 },
                 QVNML_ERROR_INVALID_ARGUMENT},
        NullCall{"version_record",
                 [](qvnml_device_t* d) { return qvnml_device_get_driver_version(d, nullptr); },
                 QVNML_ERROR_INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<NullCall>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvntest
