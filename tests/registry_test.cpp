// Device registry: discovery, handles, names, shutdown.
#include <cstring>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Prefix for both the simulated tree and the expected card_path values, so a case's input and its
// expectation cannot drift apart.
const std::string kDrm = "/sys/class/drm";

// A machine whose DRM class holds only what a case adds.
qvnsim::Scenario bare_machine() {
  qvnsim::Scenario scenario;
  scenario.directory(kDrm);
  return scenario;
}

// Sets just the vendor file. The expected counts include cardN itself, so the cases rely on the
// scenario supplying the parent directories of a path that is set. The default vendor is the one
// discovery records.
void add_card(qvnsim::Scenario& scenario, int card, const std::string& vendor = "0x1fae") {
  scenario.set(kDrm + "/card" + std::to_string(card) + "/device/vendor", vendor);
}

// Copies the first device_count paths in slot order. The bound matters: a slot past the count can
// still hold a path from an earlier init, as InitKeepsSlotsBeyondTheNewCount shows.
std::vector<std::string> recorded_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < globals.device_count; ++i) paths.push_back(globals.devices[i].card_path);
  return paths;
}

struct DiscoveryCase {
  const char* name;
  QVN_ROW_NAMED(DiscoveryCase)
  std::function<void(qvnsim::Scenario&)> build;
  int counted;  // entries beginning with "card"
  // Expected paths in slot order; the size of this list is also the expected true_count.
  std::vector<std::string> recorded;
};

class Discovery : public GpuTest, public ::testing::WithParamInterface<DiscoveryCase> {};

// Compares just the first and last trace events, since the reads between them differ from case to
// case. Discovery must return 0 even when it records no card.
TEST_P(Discovery, RecordsTheMakersCards) {
  const DiscoveryCase& c = GetParam();
  qvnsim::Scenario scenario = bare_machine();
  c.build(scenario);
  boot(scenario);
  EXPECT_EQ(discover_qvngpu_devices(), 0);
  EXPECT_EQ(recorded_paths(), c.recorded);
  std::vector<Ev> events = trace_events();
  // Has to stop the test here, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            (Ev{kSmi, "discover_qvngpu_devices", "count is: " + std::to_string(c.counted)}));
  EXPECT_EQ(events.back(), (Ev{kSmi, "discover_qvngpu_devices",
                               "true_count is: " + std::to_string(c.recorded.size())}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(DiscoveryCase{"connectors_count_as_cards",
                                    [](qvnsim::Scenario& s) {
                                      add_card(s, 0);
                                      s.directory(kDrm + "/card0-DP-1");
                                      s.directory(kDrm + "/card0-HDMI-A-1");
                                      s.directory(kDrm + "/renderD128");
                                    },
                                    3,
                                    {kDrm + "/card0"}},
                      DiscoveryCase{"card_beyond_the_count",
                                    [](qvnsim::Scenario& s) {
                                      add_card(s, 3);
                                      s.directory(kDrm + "/card3-DP-1");
                                    },
                                    2,
                                    {}},
                      DiscoveryCase{"upper_case_vendor",
                                    [](qvnsim::Scenario& s) { add_card(s, 0, "0x1FAE"); },
                                    1,
                                    {}},
                      DiscoveryCase{"vendor_with_trailing_blank",
                                    [](qvnsim::Scenario& s) { add_card(s, 0, "0x1fae "); },
                                    1,
                                    {}},
                      DiscoveryCase{"other_makers_card_skipped",
                                    [](qvnsim::Scenario& s) {
                                      add_card(s, 0, "0x8086");
                                      add_card(s, 1);
                                    },
                                    2,
                                    {kDrm + "/card1"}},
                      DiscoveryCase{"unreadable_vendor_after_a_match",
                                    [](qvnsim::Scenario& s) {
                                      add_card(s, 0);
                                      add_card(s, 1);
                                      s.at(kDrm + "/card1/device/vendor").read_errno = EIO;
                                    },
                                    2,
                                    {kDrm + "/card0"}},
                      DiscoveryCase{"three_gpus_keep_the_lowest_two",
                                    [](qvnsim::Scenario& s) {
                                      add_card(s, 0);
                                      add_card(s, 1);
                                      add_card(s, 2);
                                    },
                                    3,
                                    {kDrm + "/card0", kDrm + "/card1"}}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) {
      return std::string(info.param.name);
    });

// Compares the whole event list, so an extra, missing or reordered event fails, which the
// first-and-last check in Discovery would not notice.
TEST_F(GpuTest, DiscoveryTracesEachStep) {
  qvnsim::Scenario scenario = bare_machine();
  add_card(scenario, 0);
  scenario.directory(kDrm + "/card0-DP-1");
  scenario.directory(kDrm + "/card0-HDMI-A-1");
  boot(scenario);
  discover_qvngpu_devices();
  std::vector<Ev> want = {{kSmi, "discover_qvngpu_devices", "count is: 3"}};
  // 7 is the six characters of the vendor text plus its line end.
  for (const Ev& ev : read_events("0x1fae", 7)) want.push_back(ev);
  want.push_back({kSmi, "discover_qvngpu_devices", "True Card path is " + kDrm + "/card0"});
  want.push_back({kSmi, "discover_qvngpu_devices", "true_count is: 1"});
  // card1 and card2 are tried, but do not open as directories.
  EXPECT_EQ(trace_events(), want);
}

TEST_F(GpuTest, NoDrmClassDirectory) {
  qvnsim::Scenario scenario;  // no driver at all
  boot(scenario);
  // A start value that init does not return here, so QVNML_SUCCESS must come from the call itself.
  int32_t rc = -5;
  std::string out = capture_stdout([&] { rc = qvnml_init(); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  // Exact comparison: the message ends without a line end.
  EXPECT_EQ(out, "Open failed, there's no such path");
  uint32_t count = 9;
  EXPECT_EQ(qvnml_device_get_count(&count), QVNML_SUCCESS);
  EXPECT_EQ(count, 0u);
  // No "count is" event follows, so discovery gives up before it reports a count, and init still
  // succeeds with zero devices.
  EXPECT_EQ(trace_events(), (std::vector<Ev>{{kSmi, "qvnml_init", "enter qvnml_init"}}));
}

TEST_F(GpuTest, HandlesByIndex) {
  boot();
  ASSERT_EQ(qvnml_init(), QVNML_SUCCESS);
  uint32_t count = 0;
  ASSERT_EQ(qvnml_device_get_count(&count), QVNML_SUCCESS);
  EXPECT_EQ(count, 2u);
  qvnml_device_t* device = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_index(1, &device), QVNML_SUCCESS);
  // A handle is a pointer into globals.devices, not a copy, so it refers to whatever that slot
  // holds later.
  EXPECT_EQ(device, &globals.devices[1]);
  EXPECT_EQ(qvnml_device_get_handle_by_index(2, &device), QVNML_ERROR_INVALID_ARGUMENT);
  // The failed call for index 2 must leave the caller's pointer as the call for index 1 set it.
  EXPECT_EQ(device, &globals.devices[1]);
  EXPECT_EQ(qvnml_device_get_handle_by_index(0, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
  qvnml_shutdown();
  // Index 0 was valid before shutdown; with the count back at 0 no index is in range.
  EXPECT_EQ(qvnml_device_get_handle_by_index(0, &device), QVNML_ERROR_INVALID_ARGUMENT);
}

// The name has 12 characters, so a size of 12 is refused and 13, which leaves room for the
// terminator, is accepted.
TEST_F(GpuTest, NameNeedsRoomForTerminator) {
  boot();
  qvnml_init();
  qvnml_device_t* device = handle(0);
  const std::string name = "QVN TARVO A0";
  char buf[64];
  // The filler shows whether the refused call touched the buffer: buf[0] must still be 'X'
  // afterwards.
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(qvnml_device_get_name(device, buf, name.size()), QVNML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(qvnml_device_get_name(device, buf, name.size() + 1), QVNML_SUCCESS);
  EXPECT_EQ(std::string(buf), name);
}

TEST_F(GpuTest, ShutdownClearsTheRegistry) {
  boot();
  qvnml_init();
  size_t before = trace_events().size();
  EXPECT_EQ(qvnml_shutdown(), QVNML_SUCCESS);
  EXPECT_EQ(trace_events_since(before),
            (std::vector<Ev>{{kSmi, "qvnml_shutdown", "enter qvnml_shutdown"}}));
  uint32_t count = 7;
  qvnml_device_get_count(&count);
  EXPECT_EQ(count, 0u);
  static const qvnml_registry_t kZero = {};
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  EXPECT_EQ(memcmp(&globals, &kZero, sizeof globals), 0);
}

TEST_F(GpuTest, InitTwiceGivesTheSameRegistry) {
  boot();
  qvnml_init();
  // A full copy by value. If the second init added to the existing entries instead of filling the
  // slots from the start, the byte comparison below would fail.
  qvnml_registry_t once = globals;
  qvnml_init();
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  EXPECT_EQ(memcmp(&once, &globals, sizeof globals), 0);
}

TEST_F(GpuTest, InitKeepsSlotsBeyondTheNewCount) {
  boot();
  qvnml_init();
  qvnsim::Scenario one_gpu = qvnsim::Scenario::default_machine();
  one_gpu.remove(kCard1);
  // Swaps the machine without a shutdown, so the registry still holds both GPUs when the second
  // init runs.
  boot(one_gpu);
  qvnml_init();
  // Init lowers the count but leaves slot 1 filled, so code that walks the slots must stop at
  // device_count.
  EXPECT_EQ(globals.device_count, 1);
  EXPECT_EQ(std::string(globals.devices[1].card_path), kCard1);  // not cleared
}

}  // namespace
}  // namespace qvntest
