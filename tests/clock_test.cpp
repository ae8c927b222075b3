// Clock readings: the whole record and one clock by type code.
#include "gpu_test.h"

namespace qvntest {
namespace {

// Checks the clock readings against a simulated driver. Each test boots a scenario and initialises
// the library, then compares the returned record and, depending on the test, the console text, the
// trace events and how often each clock node was opened. The whole reading goes through the five
// nodes and fills the record, while the reading by type code opens one node and stores one field.
// The node list is shared by the tests, to count opens or to take nodes away.
const char* const kClockNodes[] = {"qvn_gddr_phys_freq_mhz", "qvn_gfx_freq_mhz",
                                   "qvn_acpu_freq_mhz", "qvn_cmcu_freq_mhz", "qvn_ndf_freq_mhz"};

TEST_F(GpuTest, ClockRecordOfEachGpuWithGfxTracedAfterSecondRead) {
  boot();
  qvnml_init();
  // The position is taken after qvnml_init, so the events of booting and initialising stay out of
  // the comparison below.
  size_t from = trace_events().size();
  qvnml_clock_info_t clock;
  // A field that the reading left alone would hold 0xa5a5a5a5, which is 2779096485 and equals none
  // of the expected clocks.
  memset(&clock, 0xa5, sizeof clock);
  std::string console =
      capture_stdout([&] { EXPECT_EQ(qvnml_device_get_clock(handle(1), &clock), 0); });
  EXPECT_EQ(console, "");
  EXPECT_EQ(clock.gddr_phys_freq, 1750000000u);
  EXPECT_EQ(clock.gfx_freq, 1000000000u);
  EXPECT_EQ(clock.acpu_freq, 1000000000u);
  EXPECT_EQ(clock.cmcu_freq, 800000000u);
  EXPECT_EQ(clock.ndf_freq, 1500000000u);  // card1's own value

  std::vector<Ev> want;
  auto add = [&](const std::vector<Ev>& events) {
    want.insert(want.end(), events.begin(), events.end());
  };
  // The number is one more than the count of digits: the ten digits of 1750000000 give 11, and the
  // nine of 800000000 below give 10.
  add(read_events("1750000000", 11));
  add(read_events("1000000000", 11));
  want.push_back({kClock, "qvnml_device_get_clock", "gfx_freq is 1000000000"});
  add(read_events("1000000000", 11));
  add(read_events("800000000", 10));
  add(read_events("1500000000", 11));
  // The vectors are compared whole, so an additional event, or the gfx line at any other place
  // than behind the second read, fails the test.
  EXPECT_EQ(trace_events_since(from), want);
  for (const char* node : kClockNodes) EXPECT_EQ(driver().counts(kHwmon1 + "/" + node).opens, 1);
}

struct ClockCase {
  const char* name;
  QVN_ROW_NAMED(ClockCase)
  uint32_t type;
  const char* node;
  const char* shown;  // the node's text; nullptr: the node is missing
  // A pointer to member lets one test body check whichever field the row names, through
  // want.*c.field.
  uint32_t qvnml_clock_info_t::*field;
  uint32_t stored;
  std::string line;
};

class ClockInfo : public GpuTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockInfo, StoresOneFieldAndPrintsIt) {
  const ClockCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  const std::string path = kHwmon0 + "/" + c.node;
  if (c.shown == nullptr) {
    scenario.remove(path);
  } else {
    scenario.set(path, c.shown);
  }
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  // Five different values make a store into the wrong field visible, and the comparison of the
  // whole record then shows that the other four kept theirs.
  qvnml_clock_info_t clock = {11, 22, 33, 44, 55};
  qvnml_clock_info_t want = clock;
  want.*c.field = c.stored;
  int32_t rc = -2;
  std::string console =
      capture_stdout([&] { rc = qvnml_device_get_clock_info(handle(0), &clock, c.type); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_EQ(console, c.line);
  EXPECT_EQ(memcmp(&clock, &want, sizeof clock), 0);
  // Only the node reader's events: the operation writes none of its own.
  std::vector<Ev> events = trace_events_since(from);
  // This must be an ASSERT, because events[1] is read below.
  ASSERT_EQ(events.size(), 2u);
  for (const Ev& ev : events) EXPECT_EQ(ev.source, kUtils);
  if (c.shown == nullptr) {
    EXPECT_EQ(events[1].message, "-1, No such file or directory, " + path);
  }
  for (const char* node : kClockNodes) {
    // Opens are counted for the requested node when it exists; the attempt on a missing node
    // counts as 0, like the nodes that were not asked for.
    bool read = node == std::string(c.node) && c.shown != nullptr;
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, read ? 1 : 0) << node;
  }
}

// Leading digits decide the stored value: "1000 MHz" gives 1000 and "N/A" gives 0. The text "-5"
// is stored as 4294967291 and printed as -5. A missing node still returns success, with 0 stored
// and printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockInfo,
    ::testing::Values(
        ClockCase{"gddr", 0, "qvn_gddr_phys_freq_mhz", "1750000000",
                  &qvnml_clock_info_t::gddr_phys_freq, 1750000000u,
                  "qvn gpu_gddr_phys_clk=1750000000HZ\n"},
        ClockCase{"gfx", 1, "qvn_gfx_freq_mhz", "1500", &qvnml_clock_info_t::gfx_freq, 1500u,
                  "qvn_gfx_freq=1500HZ\n"},
        ClockCase{"acpu_with_unit_word", 2, "qvn_acpu_freq_mhz", "1000 MHz",
                  &qvnml_clock_info_t::acpu_freq, 1000u, "qvn_acpu_freq=1000HZ\n"},
        // Codes 3 and 4 run against the record's order.
        ClockCase{"code_3_is_ndf", 3, "qvn_ndf_freq_mhz", "1600000000",
                  &qvnml_clock_info_t::ndf_freq, 1600000000u, "qvn_ndf_freq=1600000000HZ\n"},
        ClockCase{"code_4_is_cmcu", 4, "qvn_cmcu_freq_mhz", "800000000",
                  &qvnml_clock_info_t::cmcu_freq, 800000000u, "qvn_cmcu_freq=800000000HZ\n"},
        ClockCase{"not_a_number", 1, "qvn_gfx_freq_mhz", "N/A", &qvnml_clock_info_t::gfx_freq, 0u,
                  "qvn_gfx_freq=0HZ\n"},
        ClockCase{"missing_node", 4, "qvn_cmcu_freq_mhz", nullptr, &qvnml_clock_info_t::cmcu_freq,
                  0u, "qvn_cmcu_freq=0HZ\n"},
        // Printed as a signed number, as the driver wrote it.
        ClockCase{"negative", 2, "qvn_acpu_freq_mhz", "-5", &qvnml_clock_info_t::acpu_freq,
                  static_cast<uint32_t>(-5), "qvn_acpu_freq=-5HZ\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, ClockInfoRefusesUnknownTypes) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  // 5 is the first number past the known codes 0 to 4, and 0xffffffff would be -1 in a signed
  // comparison.
  for (uint32_t type : {5u, 6u, 0xffffffffu}) {
    qvnml_clock_info_t clock = {11, 22, 33, 44, 55};
    int32_t rc = 0;
    std::string console =
        capture_stdout([&] { rc = qvnml_device_get_clock_info(handle(0), &clock, type); });
    EXPECT_EQ(rc, QVNML_ERROR_FAILED) << type;
    EXPECT_EQ(console, "invalid clk type\n") << type;
    qvnml_clock_info_t untouched = {11, 22, 33, 44, 55};
    EXPECT_EQ(memcmp(&clock, &untouched, sizeof clock), 0) << type;
  }
  EXPECT_TRUE(trace_events_since(from).empty());
  for (const char* node : kClockNodes) EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, 0);
}

TEST_F(GpuTest, ClockWithEveryNodeMissingIsZero) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  for (const char* node : kClockNodes) scenario.remove(kHwmon0 + "/" + node);
  boot(scenario);
  qvnml_init();
  qvnml_clock_info_t clock;
  memset(&clock, 0xa5, sizeof clock);
  EXPECT_EQ(qvnml_device_get_clock(handle(0), &clock), QVNML_SUCCESS);
  qvnml_clock_info_t zero = {};
  EXPECT_EQ(memcmp(&clock, &zero, sizeof clock), 0);
  // The last event names the ndf node, which is read last, so the earlier missing nodes did not
  // stop the reading.
  EXPECT_EQ(trace_events().back(),
            (Ev{kUtils, "read_from_node",
                "-1, No such file or directory, " + kHwmon0 + "/qvn_ndf_freq_mhz"}));
}

}  // namespace
}  // namespace qvntest
