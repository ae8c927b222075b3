// Identity readings and the display status.
#include "gpu_test.h"

namespace qvntest {
namespace {

// One getter with its node and expected text. The getter's signature takes no buffer size, so
// `capacity` records the limit the getter is expected to apply itself; no test passes it in.
struct TextCase {
  const char* name;
  QVN_ROW_NAMED(TextCase)
  qvnml_return_t (*getter)(qvnml_device_t*, char*);
  std::string path;   // the node of card1
  std::string shown;  // its value on the default machine
  int capacity;
};

class TextGetter : public GpuTest, public ::testing::WithParamInterface<TextCase> {};

// The text goes whole, terminator included, into the caller's buffer and
// nothing past it is written; a longer node is cut to the capacity.
TEST_P(TextGetter, CopiesWholeTextWithinCapacity) {
  const TextCase& c = GetParam();
  boot();
  qvnml_init();
  // Taken after boot and init, so that only the getter's own events are compared below.
  size_t from = trace_events().size();
  // Sixteen spare bytes beyond the capacity, all 'X', turn a write past the limit into a visible
  // change instead of memory corruption. A capacity of 20 gives 36 bytes.
  std::vector<char> buf(static_cast<size_t>(c.capacity) + 16, 'X');
  std::string console = capture_stdout([&] { EXPECT_EQ(c.getter(handle(1), buf.data()), 0); });
  EXPECT_EQ(console, "");
  EXPECT_EQ(std::string(buf.data()), c.shown);
  // Starts just after the terminator. For "TARVO", bytes 0 to 4 are text and byte 5 is the
  // terminator, so bytes 6 to 35 must still be 'X'.
  for (size_t i = c.shown.size() + 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'X') << "byte " << i;
  EXPECT_EQ(trace_events_since(from), read_events(c.shown, static_cast<int>(c.shown.size()) + 1));

  // Five characters over the capacity. For a capacity of 16 the node holds 21 letters and a line
  // end, so the message reports 16 and 22, and the buffer ends up with 15 letters and the
  // terminator.
  const std::string longer(static_cast<size_t>(c.capacity) + 5, 'a');
  driver().set_content(c.path, longer + "\n");
  // Wipes the first reading, so that its text and terminator can't satisfy the checks that follow.
  std::fill(buf.begin(), buf.end(), 'X');
  console = capture_stdout([&] { EXPECT_EQ(c.getter(handle(1), buf.data()), 0); });
  EXPECT_EQ(console, "ret size too small.ret_len is " + std::to_string(c.capacity) +
                         ", read size is " + std::to_string(longer.size() + 1) + "\n");
  EXPECT_EQ(std::string(buf.data()), longer.substr(0, static_cast<size_t>(c.capacity) - 1));
  // The cut text fills the buffer up to its capacity, with the terminator at index capacity - 1,
  // so the untouched bytes begin at the capacity itself.
  for (size_t i = static_cast<size_t>(c.capacity); i < buf.size(); ++i) {
    ASSERT_EQ(buf[i], 'X') << "byte " << i;
  }
}

// A failed read isn't reported through the result: the getter still returns success, and the
// caller can tell only by the empty text.
TEST_P(TextGetter, UnreadableNodeGivesEmptyText) {
  const TextCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(c.path).read_errno = EIO;
  boot(scenario);
  qvnml_init();
  char buf[64];
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(c.getter(handle(1), buf), QVNML_SUCCESS);
  EXPECT_STREQ(buf, "");
  // Only the terminator may be written; the rest of the buffer isn't cleared.
  EXPECT_EQ(buf[1], 'X');
}

// The row names become test name suffixes, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextGetter,
    ::testing::Values(
        TextCase{"vbios_version", qvnml_device_get_vbios_version, kHwmon1 + "/qvn_vbios",
                 "TARVO-A0-1.03.07", 50},
        TextCase{"serial", qvnml_device_get_serial, kHwmon1 + "/qvn_chip_id", "QVN0A17F3D9", 20},
        TextCase{"product_name", qvnml_device_get_product_name, kCard1 + "/qvn_product_name",
                 "QVN TARVO A0", 16},
        TextCase{"fw_ver", qvnml_device_get_fw_ver, kHwmon1 + "/qvn_fw_ver", "1.4.102", 20},
        TextCase{"pcie_throughput", qvnml_device_get_pcie_throughput,
                 kCard1 + "/device/current_link_speed", "8.0 GT/s PCIe", 20},
        TextCase{"primary_id", qvnml_device_get_primary_id, kHwmon1 + "/qvn_gpu_primary_id",
                 "0x1002", 20},
        TextCase{"primary_core_id", qvnml_device_get_primary_core_id,
                 kHwmon1 + "/qvn_gpu_primary_core_id", "0x2002", 20},
        TextCase{"asci_type", qvnml_device_get_asci_type, kHwmon1 + "/qvn_asci_type", "TARVO", 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The chip id lands in the record, cut to its 11 characters; the fields
// after it keep their values.
TEST_F(GpuTest, UuidFillsRecordFieldOnly) {
  boot();
  qvnml_init();
  qvnml_device_t* device = handle(0);
  EXPECT_EQ(qvnml_device_get_uuid(device), QVNML_SUCCESS);
  EXPECT_STREQ(device->uuid, "QVN0A17F3C2");
  char serial[20];
  EXPECT_EQ(qvnml_device_get_serial(device, serial), QVNML_SUCCESS);
  // Both readings come from the `qvn_chip_id` node, so they agree as long as the id fits the
  // record's shorter field.
  EXPECT_STREQ(serial, device->uuid);

  // Nineteen characters, of which the record keeps the first 11.
  driver().set_content(kHwmon0 + "/qvn_chip_id", "QVN0A17F3C2-EXTRA-9\n");
  // Copied after the node changes and just before the call, so any difference from `after` comes
  // from the getter.
  qvnml_registry_t before = globals;
  EXPECT_EQ(qvnml_device_get_uuid(device), QVNML_SUCCESS);
  EXPECT_STREQ(device->uuid, "QVN0A17F3C2");
  qvnml_registry_t after = globals;
  // The uuid is the one field allowed to change, so it is blanked in both copies before every
  // other byte of the registry is compared.
  memset(after.devices[0].uuid, 0, sizeof after.devices[0].uuid);
  memset(before.devices[0].uuid, 0, sizeof before.devices[0].uuid);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

  // A shorter id over a longer one: without a new terminator the field would read "ABN0A17F3C2".
  driver().set_content(kHwmon0 + "/qvn_chip_id", "AB\n");
  EXPECT_EQ(qvnml_device_get_uuid(device), QVNML_SUCCESS);
  EXPECT_STREQ(device->uuid, "AB");
}

TEST_F(GpuTest, UuidOfMissingNodeIsEmpty) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.remove(kHwmon1 + "/qvn_chip_id");
  boot(scenario);
  qvnml_init();
  // A stale id is planted first, so the empty result shows that the getter clears the field when
  // the node is missing.
  memcpy(globals.devices[1].uuid, "OLDVALUE", 9);
  EXPECT_EQ(qvnml_device_get_uuid(handle(1)), QVNML_SUCCESS);
  EXPECT_STREQ(globals.devices[1].uuid, "");
}

struct CoresCase {
  const char* name;
  QVN_ROW_NAMED(CoresCase)
  const char* shown;  // nullptr: no node
  int32_t cores;
};

class GpuCores : public GpuTest, public ::testing::WithParamInterface<CoresCase> {};

// An unknown code still returns success but leaves the caller's variable alone, so callers must
// set it beforehand. The 77 here is that earlier value.
TEST_P(GpuCores, MapsTheDriversCode) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  if (GetParam().shown == nullptr) {
    scenario.remove(kHwmon0 + "/qvn_gpu_core");
  } else {
    scenario.set(kHwmon0 + "/qvn_gpu_core", GetParam().shown);
  }
  boot(scenario);
  qvnml_init();
  int32_t cores = 77;
  EXPECT_EQ(qvnml_device_get_num_gpu_cores(handle(0), &cores), QVNML_SUCCESS);
  EXPECT_EQ(cores, GetParam().cores);
}

// The whole number is matched, not its digits or their count: "12" gives 2 cores, while "13" and
// "2" are unknown. A missing node counts as code 0, hence 1 core.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuCores,
    ::testing::Values(CoresCase{"code_0", "0", 1}, CoresCase{"code_12", "12", 2},
                      CoresCase{"code_123", "123", 4}, CoresCase{"code_2_unknown", "2", 77},
                      CoresCase{"code_4_unknown", "4", 77}, CoresCase{"code_13_unknown", "13", 77},
                      CoresCase{"missing_reads_as_0", nullptr, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, GddrCountIsTheNodesNumber) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.remove(kHwmon1 + "/qvn_gddr_count");
  boot(scenario);
  qvnml_init();
  int32_t count = -1;
  EXPECT_EQ(qvnml_device_get_gddr_count(handle(0), &count), QVNML_SUCCESS);
  EXPECT_EQ(count, 8);
  // `count` still holds 8 from the first GPU, so the 0 proves that a missing node overwrites it.
  EXPECT_EQ(qvnml_device_get_gddr_count(handle(1), &count), QVNML_SUCCESS);
  EXPECT_EQ(count, 0);
}

// `dp_read` tells whether the DisplayPort status should be read at all, which the result alone
// can't show.
struct DisplayCase {
  const char* name;
  QVN_ROW_NAMED(DisplayCase)
  const char* hdmi;  // connector status text; nullptr: no connector node
  const char* dp;
  uint32_t connected;
  bool dp_read;
};

class DisplayStatus : public GpuTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayStatus, HdmiFirstThenDisplayPort) {
  const DisplayCase& c = GetParam();
  const std::string hdmi = kCard0 + "/card0-HDMI-A-1/status";
  const std::string dp = kCard0 + "/card0-DP-1/status";
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  for (auto [path, shown] : {std::pair{hdmi, c.hdmi}, std::pair{dp, c.dp}}) {
    if (shown == nullptr) {
      scenario.remove(path);
    } else {
      scenario.set(path, shown);
    }
  }
  boot(scenario);
  qvnml_init();
  uint32_t connected = 77;
  EXPECT_EQ(qvnml_device_get_display_status(handle(0), &connected), QVNML_SUCCESS);
  EXPECT_EQ(connected, c.connected);
  // A connected HDMI output settles the answer, so the DisplayPort node must then stay unread.
  EXPECT_EQ(driver().counts(dp).reads > 0, c.dp_read);
}

// The word must match exactly: "connected " with a trailing blank doesn't count, so DisplayPort is
// tried next, and its empty text gives 0. With no connector nodes the result is also 0, not an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayStatus,
    ::testing::Values(DisplayCase{"hdmi_connected", "connected", "connected", 1, false},
                      DisplayCase{"dp_connected", "disconnected", "connected", 1, true},
                      DisplayCase{"both_disconnected", "disconnected", "disconnected", 0, true},
                      DisplayCase{"no_connectors", nullptr, nullptr, 0, false},
                      DisplayCase{"word_then_blank", "connected ", "", 0, true},
                      DisplayCase{"hdmi_missing_dp_connected", nullptr, "connected", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, DisplayStatusOfSecondCardTracesItsNodes) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  uint32_t connected = 77;
  EXPECT_EQ(qvnml_device_get_display_status(handle(1), &connected), QVNML_SUCCESS);
  EXPECT_EQ(connected, 0u);
  const std::string hdmi = "/sys/class/drm/card1/card1-HDMI-A-1/status";
  const std::string dp = "/sys/class/drm/card1/card1-DP-1/status";
  const char kOp[] = "qvnml_device_get_display_status";
  // The order matters: both paths are traced before either node is read, and the HDMI status is
  // traced between the two reads. The DisplayPort status has no event of its own.
  std::vector<Ev> want = {{kCommon, kOp, "hdmi_node_path_name is " + hdmi},
                          {kCommon, kOp, "dp_node_path_name is " + dp}};
  for (const Ev& ev : read_events("disconnected", 13)) want.push_back(ev);
  want.push_back({kCommon, kOp, "hdmi_status is disconnected"});
  for (const Ev& ev : read_events("disconnected", 13)) want.push_back(ev);
  EXPECT_EQ(trace_events_since(from), want);
  EXPECT_EQ(driver().counts(hdmi).opens, 1);
  EXPECT_EQ(driver().counts(dp).opens, 1);
}

}  // namespace
}  // namespace qvntest
