// Bus identifier lookup and PCI info.
#include "gpu_test.h"

namespace qvntest {
namespace {

// Looks up devices by bus identifier text and checks the whole effect of a call: status, handle,
// console line and trace. parse_events spells out what one parse of a text traces, and look_up
// isolates the events of a single call. Each test boots a simulated machine and then calls
// qvnml_init, except for the miss case that needs a registry with no device recorded. The last
// test reads the recorded numbers back through the PCI info record.
const char kLookup[] = "qvnml_device_get_handle_by_pci_bus_id";
const std::string kNotFound = "Unable to find a GPU with matching bus ID\n";

// Gives the six events of one complete parse, in order. The numbers are passed as they are traced,
// with bdfid in hexadecimal: bus 4, device 0, function 0 make 4 << 8 = 0x400, hence the text 400.
std::vector<Ev> parse_events(const std::string& text, const char* domain, const char* bus,
                             const char* device, const char* func, const char* bdfid) {
  return {{kUtils, "parse_dbdf", text},
          {kUtils, "parse_dbdf", std::string("domain is ") + domain},
          {kUtils, "parse_dbdf", std::string("bus is ") + bus},
          {kUtils, "parse_dbdf", std::string("device is ") + device},
          {kUtils, "parse_dbdf", std::string("func is ") + func},
          {kUtils, "parse_dbdf", std::string("device bdfid is ") + bdfid}};
}

class Lookup : public GpuTest {
 protected:
  // Looks the text up and returns the status, the console text and the
  // trace events of the call.
  qvnml_return_t look_up(const char* text, qvnml_device_t** found, std::string* console,
                         std::vector<Ev>* events) {
    // Taken before the call, so that the events of boot and qvnml_init are left out of the result.
    size_t from = trace_events().size();
    qvnml_return_t rc = QVNML_ERROR_FAILED;
    *console = capture_stdout([&] { rc = qvnml_device_get_handle_by_pci_bus_id(found, text); });
    *events = trace_events_since(from);
    return rc;
  }
};

TEST_F(Lookup, SecondSlotParsesOncePerSlotTried) {
  boot();
  qvnml_init();
  qvnml_device_t* found = nullptr;
  std::string console;
  std::vector<Ev> events;
  EXPECT_EQ(look_up("0000:04:00.0", &found, &console, &events), QVNML_SUCCESS);
  EXPECT_EQ(found, &globals.devices[1]);
  EXPECT_EQ(console, "");
  std::vector<Ev> want = {
      {kCommon, kLookup, "enter api function qvnml_device_get_handle_by_bdfid"}};
  // Each slot tried parses the text anew, so a match in slot 1 costs two parses: 1 entry event, 2
  // * (6 + 1) for the slots and 1 for the match make 16 events.
  for (int slot = 0; slot < 2; ++slot) {
    for (const Ev& ev : parse_events("0000:04:00.0", "0", "4", "0", "0", "400")) want.push_back(ev);
    want.push_back({kCommon, kLookup, "domain 0, bus 4, device 0, func 0"});
  }
  want.push_back({kCommon, kLookup, " for i 1, domain 0, bus 4, device 0, func 0"});
  EXPECT_EQ(events, want);
}

TEST_F(Lookup, CaseOfDigitsDoesNotMatter) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The node has lower-case digits and the lookup upper-case ones, so comparing the texts byte by
  // byte would miss the device.
  scenario.set(kCard1 + "/qvn_dbdf", "000a:0b:1c.3");
  boot(scenario);
  qvnml_init();
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id(&found, "000A:0B:1C.3"), QVNML_SUCCESS);
  EXPECT_EQ(found, &globals.devices[1]);
}

struct MissCase {
  const char* name;
  QVN_ROW_NAMED(MissCase)
  bool initialised;
  const char* text;
  size_t parses;  // texts parsed during the lookup
};

class LookupMiss : public Lookup, public ::testing::WithParamInterface<MissCase> {};

TEST_P(LookupMiss, PrintsAndLeavesHandle) {
  const MissCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set(kCard0 + "/qvn_dbdf", "0000:00:00.0");  // all numbers zero
  boot(scenario);
  if (c.initialised) qvnml_init();
  // A marker that is compared but never dereferenced: a miss has to leave the caller's pointer
  // exactly as it was.
  qvnml_device_t* found = reinterpret_cast<qvnml_device_t*>(0x1);
  std::string console;
  std::vector<Ev> events;
  EXPECT_EQ(look_up(c.text, &found, &console, &events), QVNML_ERROR_NOT_FOUND);
  EXPECT_EQ(found, reinterpret_cast<qvnml_device_t*>(0x1));
  EXPECT_EQ(console, kNotFound);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "enter api function qvnml_device_get_handle_by_bdfid");
  size_t parses = 0;
  // A parse traces its input text once, so counting the events that equal the text counts the
  // parses: 2 for two recorded slots, 0 without qvnml_init.
  for (const Ev& ev : events) parses += ev.function == "parse_dbdf" && ev.message == c.text;
  EXPECT_EQ(parses, c.parses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupMiss,
    ::testing::Values(MissCase{"no_device_recorded", false, "0000:03:00.0", 0},
                      MissCase{"no_such_gpu", true, "0000:07:00.0", 2},
                      // Parses only up to the fault: the zero device must not match.
                      MissCase{"rejected_text", true, "0000:00-00.0", 2}),
    [](const ::testing::TestParamInfo<MissCase>& info) { return std::string(info.param.name); });

TEST_F(Lookup, NullArgumentsAfterTheEntryTrace) {
  boot();
  qvnml_init();
  qvnml_device_t* found = nullptr;
  std::string console;
  std::vector<Ev> events;
  EXPECT_EQ(look_up(nullptr, &found, &console, &events), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(console, "");
  EXPECT_EQ(
      events,
      (std::vector<Ev>{{kCommon, kLookup, "enter api function qvnml_device_get_handle_by_bdfid"}}));
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id(nullptr, "0000:03:00.0"),
            QVNML_ERROR_INVALID_ARGUMENT);
}

TEST_F(GpuTest, PciInfoFromStartUp) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  qvnml_pci_info_t info;
  // The pattern makes a number that the call left unset differ from the expected 0.
  memset(&info, 0x5a, sizeof info);
  EXPECT_EQ(qvnml_device_get_pci_info(handle(1), &info), QVNML_SUCCESS);
  EXPECT_EQ(info.domain, 0u);
  EXPECT_EQ(info.bus, 4u);
  EXPECT_EQ(info.device, 0u);
  EXPECT_EQ(info.func, 0u);
  EXPECT_EQ(info.bdfid, 0x400u);
  EXPECT_STREQ(info.bus_id, "0000:04:00.0");
  EXPECT_EQ(trace_events().size(), from);
}

}  // namespace
}  // namespace qvntest
