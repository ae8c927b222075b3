// A program that defines functions named as the library's exported steps
// neither captures the library's own calls nor changes its results.
#include <cstring>

#include "gpu_test.h"

namespace {
int g_own_calls = 0;
}  // namespace

// This program's own functions of the same names, which answer wrongly.
extern "C" int32_t read_from_node(const char*, char* buf, int32_t ret_len) noexcept {
  ++g_own_calls;
  if (buf != nullptr && ret_len > 0) buf[0] = '\0';
  return -1;
}

extern "C" int32_t parse_dbdf(const char*, uint64_t* domain, uint64_t* bus, uint64_t* device,
                              uint64_t* func) noexcept {
  ++g_own_calls;
  *domain = *bus = *device = *func = 0xee;
  return -1;
}

namespace qvntest {
namespace {

TEST_F(GpuTest, LibraryKeepsItsOwnReadFromNodeAndParseDbdf) {
  boot();
  qvnml_init();
  EXPECT_EQ(globals.device_count, 2);
  EXPECT_STREQ(globals.devices[0].name, "QVN TARVO A0");
  EXPECT_STREQ(globals.devices[1].bus_id, "0000:04:00.0");
  EXPECT_EQ(globals.devices[1].bus, 4u);
  qvnml_temper_info_t temper = {};
  qvnml_device_get_temper_info(handle(0), &temper);
  EXPECT_EQ(temper.temp_input, 45);
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id(&found, "0000:04:00.0"), QVNML_SUCCESS);
  EXPECT_EQ(found, &globals.devices[1]);
  EXPECT_EQ(g_own_calls, 0);
  // The library's readers ran: their events name its own unit.
  std::vector<Ev> reads = trace_events_of("read_from_node");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().source, kUtils);

  // This program's own calls reach its own functions, so a library that
  // called through the program would have met them.
  char text[8];
  EXPECT_EQ(read_from_node((kHwmon0 + "/temp1_input").c_str(), text, sizeof text), -1);
  EXPECT_EQ(g_own_calls, 1);
}

}  // namespace
}  // namespace qvntest
