// Start-up facts: product name, bus identifier, link state, hwmon path.
#include <cerrno>
#include <optional>

#include "gpu_test.h"

namespace qvntest {
namespace {

// One string for parse_dbdf and all that the call must leave behind. An empty optional means that
// the output must stay unwritten: "0000:03-00.0" fails at its second separator, so domain holds 0
// and the other three are empty. The messages are the complete trace, in order.
struct DbdfCase {
  const char* name;
  QVN_ROW_NAMED(DbdfCase)
  std::string text;
  int32_t rc;
  std::optional<uint64_t> domain, bus, device, func;  // stored values
  std::vector<std::string> messages;
};

class ParseDbdf : public GpuTest, public ::testing::WithParamInterface<DbdfCase> {};

TEST_P(ParseDbdf, StoresFieldsUpToTheFault) {
  const DbdfCase& c = GetParam();
  boot();
  // A marker that no row stores, so an untouched output can be told from a stored 0. value_or
  // turns each empty optional into it.
  constexpr uint64_t kUnset = 0xdead;
  uint64_t domain = kUnset, bus = kUnset, device = kUnset, func = kUnset;
  EXPECT_EQ(parse_dbdf(c.text.c_str(), &domain, &bus, &device, &func), c.rc);
  EXPECT_EQ(domain, c.domain.value_or(kUnset));
  EXPECT_EQ(bus, c.bus.value_or(kUnset));
  EXPECT_EQ(device, c.device.value_or(kUnset));
  EXPECT_EQ(func, c.func.value_or(kUnset));
  std::vector<Ev> want;
  for (const std::string& message : c.messages) want.push_back({kUtils, "parse_dbdf", message});
  // The log is compared from its very first event, so this also requires that boot alone traces
  // nothing.
  EXPECT_EQ(trace_events(), want);
}

// The two rows of wrong length (the text must have 12 characters) trace only the format message;
// the rejected rows after them echo the text first and then stop at the fault. A field followed by
// a separator is stored only once that separator has matched, so "0000:03-00.0" keeps its domain
// but not its bus. The bdfid packs all four numbers: 00AB:C3:1F.7 gives 0xab << 32 | 0xc3 << 8 |
// 0x1f << 3 | 7 = 0xab0000c3ff.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDbdf,
    ::testing::Values(
        DbdfCase{"well_formed",
                 "0000:03:00.0",
                 0,
                 0,
                 3,
                 0,
                 0,
                 {"0000:03:00.0", "domain is 0", "bus is 3", "device is 0", "func is 0",
                  "device bdfid is 300"}},
        DbdfCase{"upper_case_digits",
                 "00AB:C3:1F.7",
                 0,
                 0xab,
                 0xc3,
                 0x1f,
                 7,
                 {"00AB:C3:1F.7", "domain is ab", "bus is c3", "device is 1f", "func is 7",
                  "device bdfid is ab0000c3ff"}},
        DbdfCase{"hex_prefix_in_domain",
                 "0x00:03:00.0",
                 0,
                 0,
                 3,
                 0,
                 0,
                 {"0x00:03:00.0", "domain is 0", "bus is 3", "device is 0", "func is 0",
                  "device bdfid is 300"}},
        DbdfCase{
            "eleven_characters", "0000:03:00.", -1, {}, {}, {}, {}, {"pci_dbdf format wrong."}},
        DbdfCase{
            "thirteen_characters", "0000:03:00.00", -1, {}, {}, {}, {}, {"pci_dbdf format wrong."}},
        DbdfCase{"wrong_first_separator", "0000-03:00.0", -1, {}, {}, {}, {}, {"0000-03:00.0"}},
        DbdfCase{"wrong_second_separator",
                 "0000:03-00.0",
                 -1,
                 0,
                 {},
                 {},
                 {},
                 {"0000:03-00.0", "domain is 0"}},
        DbdfCase{"wrong_dot",
                 "0000:03:00:0",
                 -1,
                 0,
                 3,
                 {},
                 {},
                 {"0000:03:00:0", "domain is 0", "bus is 3"}},
        DbdfCase{"bad_function_digit",
                 "0000:03:00.g",
                 -1,
                 0,
                 3,
                 0,
                 {},
                 {"0000:03:00.g", "domain is 0", "bus is 3", "device is 0"}}),
    [](const ::testing::TestParamInfo<DbdfCase>& info) { return std::string(info.param.name); });

// A null text and a null bus pointer must both give -1 without a trace event, whereas a malformed
// string leaves at least one message.
TEST_F(GpuTest, ParseDbdfRejectsNullArguments) {
  boot();
  uint64_t v = 0;
  EXPECT_EQ(parse_dbdf(nullptr, &v, &v, &v, &v), -1);
  EXPECT_EQ(parse_dbdf("0000:03:00.0", &v, nullptr, &v, &v), -1);
  EXPECT_TRUE(trace_events().empty());
}

TEST_F(GpuTest, BusIdentifierIsReadParsedAndCombined) {
  boot();
  discover_qvngpu_devices();
  // Events up to here come from booting and discovery and stay out of the comparison.
  size_t from = trace_events().size();
  EXPECT_EQ(get_product_dbdf(), 0);
  const qvnml_device_t& gpu = globals.devices[0];
  EXPECT_STREQ(gpu.dbdf_node, (kCard0 + "/qvn_dbdf").c_str());
  EXPECT_STREQ(gpu.bus_id, "0000:03:00.0");
  EXPECT_EQ(gpu.bus, 3u);
  EXPECT_EQ(gpu.bdfid, 0x300u);
  // The node yields 13 bytes, the 12 characters of the identifier and a newline; the traced text
  // comes without the newline.
  std::vector<Ev> want = read_events("0000:03:00.0", 13);
  want.push_back({kSmi, "get_product_dbdf", "dbdf 0000:03:00.0"});
  for (const char* m : {"0000:03:00.0", "domain is 0", "bus is 3", "device is 0", "func is 0",
                        "device bdfid is 300"}) {
    want.push_back({kUtils, "parse_dbdf", m});
  }
  want.push_back(
      {kSmi, "get_product_dbdf", "domain is 0, bus is 3, device is 0, func is 0, bdfid is 300"});
  std::vector<Ev> events = trace_events_since(from);
  // Cutting to the expected length drops those events. If too few had been traced, resize would
  // pad with empty events and the comparison would still fail.
  events.resize(want.size());  // the second GPU follows
  EXPECT_EQ(events, want);
}

// A second boot swaps the machine but does not clear globals, so the name read by the first
// qvnml_init is still there when the second one meets EIO. The failed read must leave that name
// alone instead of emptying it.
TEST_F(GpuTest, ProductNameKeptWhenNodeUnreadable) {
  boot();
  qvnml_init();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kCard0 + "/qvn_product_name").read_errno = EIO;
  boot(scenario);
  qvnml_init();
  EXPECT_STREQ(globals.devices[0].name, "QVN TARVO A0");
  EXPECT_STREQ(globals.devices[0].product_name_node, (kCard0 + "/qvn_product_name").c_str());
}

struct LinkCase {
  const char* name;
  QVN_ROW_NAMED(LinkCase)
  std::optional<std::string> speed;  // the current speed node; none: missing
  // The rate without its fraction, so "2.5 GT/s PCIe" gives 2; 0 when the text has no number or
  // the node is missing.
  int32_t value;
  // 0 when the rate belongs to no generation: 10 is kept as a value but has generation 0.
  int32_t generation;
};

class LinkInfo : public GpuTest, public ::testing::WithParamInterface<LinkCase> {};

// Both getters must report success even for an unknown rate or a missing node; the caller then
// sees 0, not an error.
TEST_P(LinkInfo, SpeedGivesValueAndGeneration) {
  const LinkCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  const std::string node = kCard0 + "/device/current_link_speed";
  if (c.speed) {
    scenario.set(node, *c.speed);
  } else {
    scenario.remove(node);
  }
  boot(scenario);
  qvnml_init();
  // Starting from -1 proves that the getters really write the 0 of the last rows.
  int32_t value = -1, generation = -1;
  EXPECT_EQ(qvnml_device_get_pcie_speed(handle(0), &value), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_curr_pcie_link_generation(handle(0), &generation), QVNML_SUCCESS);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(generation, c.generation);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkInfo,
                         ::testing::Values(LinkCase{"gen1", "2.5 GT/s PCIe", 2, 1},
                                           LinkCase{"gen2", "5.0 GT/s PCIe", 5, 2},
                                           LinkCase{"gen3", "8.0 GT/s PCIe", 8, 3},
                                           LinkCase{"gen4", "16.0 GT/s PCIe", 16, 4},
                                           LinkCase{"gen5", "32.0 GT/s PCIe", 32, 5},
                                           LinkCase{"gen6", "64.0 GT/s PCIe", 64, 6},
                                           LinkCase{"unknown_rate", "Unknown", 0, 0},
                                           LinkCase{"odd_rate", "10.0 GT/s", 10, 0},
                                           LinkCase{"missing_node", std::nullopt, 0, 0}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.name);
                         });

// Fixes the order of work for card0: for each node the path, the two events of the read, then the
// parsed number. For card1 only the registry is checked.
TEST_F(GpuTest, LinkStepTracesPathsAndValues) {
  boot();
  discover_qvngpu_devices();
  size_t from = trace_events().size();
  EXPECT_EQ(get_link_info(), 0);
  std::vector<Ev> want;
  const std::pair<const char*, std::string> nodes[] = {
      {"current_link_speed", "curr_link_speed is: 16"},
      {"current_link_width", "curr_link_width is: 16"},
      {"max_link_speed", "max_link_speed is: 16"},
      {"max_link_width", "max_link_width is: 16"}};
  for (const auto& [node, message] : nodes) {
    const std::string path = kCard0 + "/device/" + node;
    // The expected read events are built from the node itself, whose last character is a newline:
    // content "16\n" means a read size of 3 and the shown text "16".
    std::string shown = read_file(path);
    want.push_back({kSmi, "get_link_info", path});
    for (const Ev& ev :
         read_events(shown.substr(0, shown.size() - 1), static_cast<int>(shown.size()))) {
      want.push_back(ev);
    }
    want.push_back({kSmi, "get_link_info", message});
  }
  std::vector<Ev> events = trace_events_since(from);
  // Whatever follows the events of card0, such as those of card1, is cut off here.
  events.resize(want.size());
  EXPECT_EQ(events, want);
  EXPECT_STREQ(globals.devices[1].max_link_width_node, (kCard1 + "/device/max_link_width").c_str());
  EXPECT_EQ(globals.devices[1].curr_pcie_link_width, 8);
  EXPECT_EQ(globals.devices[1].max_pcie_link_generation, 4);
}

TEST_F(GpuTest, FactGettersServeStartUpValues) {
  boot();
  qvnml_init();
  // The link changes after start-up; the getters keep what was read then.
  driver().set_content(kCard0 + "/device/current_link_width", "4\n");
  // Taken before the handle lookups below, so those must not trace either.
  size_t from = trace_events().size();
  using Getter = qvnml_return_t (*)(qvnml_device_t*, int32_t*);
  // A getter that went back to the node would now return 4 for the current width instead of 16.
  const std::pair<Getter, int32_t> getters[] = {{qvnml_device_get_pcie_speed, 16},
                                                {qvnml_device_get_curr_pcie_link_width, 16},
                                                {qvnml_device_get_pcie_link_max_speed, 16},
                                                {qvnml_device_get_max_pcie_link_width, 16},
                                                {qvnml_device_get_curr_pcie_link_generation, 4},
                                                {qvnml_device_get_max_pcie_link_generation, 4}};
  for (const auto& [getter, want] : getters) {
    int32_t value = -1;
    EXPECT_EQ(getter(handle(0), &value), QVNML_SUCCESS);
    EXPECT_EQ(value, want);
  }
  uint32_t minor = 99;
  EXPECT_EQ(qvnml_device_get_minor_number(handle(1), &minor), QVNML_SUCCESS);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(trace_events().size(), from);  // none of them traces
}

// With another vendor id card1 is passed over, and card2 takes index 1 in the registry. The minor
// number must follow the directory name, 2, and not the index. A vendor node is all that this test
// gives card2.
TEST_F(GpuTest, MinorNumberIsTheCardNumber) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set(kCard1 + "/device/vendor", "0x8086");
  scenario.set("/sys/class/drm/card2/device/vendor", "0x1fae");
  boot(scenario);
  qvnml_init();
  uint32_t minor = 0;
  qvnml_device_get_minor_number(handle(1), &minor);
  EXPECT_EQ(minor, 2u);
  EXPECT_STREQ(globals.devices[1].card_path, "/sys/class/drm/card2");
}

struct HwmonCase {
  const char* name;
  QVN_ROW_NAMED(HwmonCase)
  std::vector<int> directories;  // hwmon numbers under card0
  // -1 as soon as card0 has no usable directory, although card1 still has one.
  int32_t rc;
  std::string path;  // hwmon path of card0
};

class HwmonPath : public GpuTest, public ::testing::WithParamInterface<HwmonCase> {};

// The number decides, not the order of creation: {5, 1} gives hwmon1. The search ends at 98, so a
// lone hwmon99 counts as no directory and the path stays empty.
TEST_P(HwmonPath, FirstDirectoryBelow99) {
  const HwmonCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Otherwise hwmon2 of the default machine would remain and be found before, say, hwmon98.
  scenario.remove(kCard0 + "/device/hwmon");
  for (int n : c.directories) {
    scenario.directory(kCard0 + "/device/hwmon/hwmon" + std::to_string(n));
  }
  boot(scenario);
  discover_qvngpu_devices();
  EXPECT_EQ(get_product_hwmon_path(), c.rc);
  EXPECT_EQ(std::string(globals.devices[0].hwmon_path), c.path);
  // A miss on card0 must not keep the step from reaching card1, even though the call as a whole
  // then returns -1.
  EXPECT_EQ(std::string(globals.devices[1].hwmon_path), kHwmon1);  // its own
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HwmonPath,
    ::testing::Values(HwmonCase{"hwmon2", {2}, 0, kCard0 + "/device/hwmon/hwmon2"},
                      HwmonCase{"lowest_number_wins", {5, 1}, 0, kCard0 + "/device/hwmon/hwmon1"},
                      HwmonCase{"hwmon98_is_the_last", {98}, 0, kCard0 + "/device/hwmon/hwmon98"},
                      HwmonCase{"hwmon99_never_found", {99}, -1, ""},
                      HwmonCase{"none", {}, -1, ""}),
    [](const ::testing::TestParamInfo<HwmonCase>& info) { return std::string(info.param.name); });

// Discovery is not run and the drm directory is empty, so the registry holds no device. The step
// must then report -1, not success for having nothing to do.
TEST_F(GpuTest, HwmonStepWithoutDevices) {
  qvnsim::Scenario scenario;
  scenario.directory("/sys/class/drm");
  boot(scenario);
  EXPECT_EQ(get_product_hwmon_path(), -1);
}

}  // namespace
}  // namespace qvntest
