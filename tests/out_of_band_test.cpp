// Out-of-band access: the PCI scan, the BAR4 snapshot, the live readings
// and the query, through the real libpciaccess on the virtual PCI bus.
#include <fcntl.h>
#include <pciaccess.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Both strings have the exact form location_of prints, so tests compare them as text. Bus 03 comes
// before bus 04, which makes kGpu0 the first GPU in bus order and so the one expected in record 0
// when both are present.
const std::string kGpu0 = "0000:03:00.0";
const std::string kGpu1 = "0000:04:00.0";

// Where a device sits on the bus; "" for none.
std::string location_of(const pci_device* device) {
  // A null pointer becomes "", so an emptied record and a scan that hands back no device can be
  // written in the expectation tables as plain empty strings.
  if (device == nullptr) return "";
  char text[16];
  // Zero-padded hexadecimal, the same form as the scenario's location strings: domain 0, bus 3,
  // device 0, function 0 gives "0000:03:00.0", twelve characters that fit the buffer with their
  // terminator.
  snprintf(text, sizeof text, "%04x:%02x:%02x.%u", device->domain, device->bus, device->dev,
           device->func);
  return text;
}

// Reads both registry slots whatever device_count says, so a pointer left behind in an uncounted
// slot shows up. It follows the pointers, so a slot must be null or hold a device of the current
// PCI system.
std::vector<std::string> recorded_devices() {
  return {location_of(globals.devices[0].pci_dev), location_of(globals.devices[1].pci_dev)};
}

// Mappings of a BAR4 that the process holds now.
int mapped_windows() {
  // The kernel lists one mapping per line with the path of the mapped file, and libpciaccess maps
  // BAR 4 through the device's resource4 file in sysfs. Counting those lines after a call tells
  // whether its windows were released: 0 is expected unless the test itself holds one.
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.find("/resource4") != std::string::npos;
  }
  return count;
}

// Byte offsets at which two records differ, for a readable failure.
std::vector<size_t> differing_bytes(const void* a, const void* b, size_t size) {
  // The comparison is by raw byte, so it also covers fields no test names. An empty result means
  // the records are identical; otherwise the offsets printed by the failed expectation lead to the
  // field that changed.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<const char*>(a)[i] != static_cast<const char*>(b)[i]) offsets.push_back(i);
  }
  return offsets;
}

// A machine that has only a PCI bus with one GPU of the maker, set up as
// the case says.
qvnsim::Scenario one_gpu(const std::function<void(qvnsim::PciDevice&)>& edit = {}) {
  // Words not set here, such as the clock table indexes, stay at 0, and several tests rely on
  // that: index 0 gives an ndf clock of 1600 and a memory clock of 1000. The firmware word
  // 0x01040066 reads as "v1.4.66" and voltage code 96 as 840 mV.
  qvnsim::Scenario scenario;
  qvnsim::PciDevice& gpu = scenario.pci.add_gpu(kGpu0);
  gpu.board.fw_version = 0x01040066;
  gpu.board.voltage_code = 96;
  gpu.firmware.vbios_version = "TARVO-A0-1.03.07";
  gpu.firmware.temperature = 45;
  gpu.cmcu.fan_speed = 2400;
  // Runs last, so a case can override the defaults above. An empty function, the default argument,
  // is skipped, as calling it would throw.
  if (edit) edit(gpu);
  return scenario;
}

// A fixture that scans the bus of the machine it boots.
class OutOfBand : public GpuTest {
 protected:
  // Boots the machine and runs the scan; the last GPU found is the result.
  pci_device* scan(const qvnsim::Scenario& scenario) {
    // The machine has to be booted before the scan, which reads its bus. Besides returning the
    // device, the scan stores it in the registry, so callers can go on to use globals.devices[0].
    // A missing GPU fails the test here but still returns null, with the console text in the
    // failure message.
    boot(scenario);
    pci_device* found = nullptr;
    std::string out = capture_stdout([&] { is_qvngpu_driver_loaded(&found); });
    EXPECT_NE(found, nullptr) << out;
    return found;
  }
};

// ---- the scan ----

struct ScanCase {
  const char* name;
  QVN_ROW_NAMED(ScanCase)
  std::function<void(qvnsim::PciBus&)> build;
  // 1 when the last GPU found has no driver, 0 when it has one, and -1 when no GPU is found, a
  // probe fails or the PCI system does not start.
  int32_t result;
  std::string console;
  int32_t count;  // device_count after the scan, which starts from 0
  std::vector<std::string> records;
  std::string slot;  // the device the caller receives; "(unset)": the slot untouched
};

class Scan : public OutOfBand, public ::testing::WithParamInterface<ScanCase> {};

// Runs one scan per row on a freshly booted bus and checks the four things it leaves behind:
// result, console text, registry contents and the caller's slot.
TEST_P(Scan, RecordsTheMakersGpus) {
  const ScanCase& c = GetParam();
  qvnsim::Scenario scenario;
  c.build(scenario.pci);
  boot(scenario);
  // A non-null address that cannot be a device serves as a marker. With it the test can tell a
  // slot the scan set to null, shown as "", from one it did not write, shown as "(unset)".
  pci_device* unset = reinterpret_cast<pci_device*>(&scenario);  // never looked at
  pci_device* slot = unset;
  int32_t rc = 0;
  std::string out = capture_stdout([&] { rc = is_qvngpu_driver_loaded(&slot); });
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(out, c.console);
  EXPECT_EQ(globals.device_count, c.count);
  EXPECT_EQ(recorded_devices(), c.records);
  // The marker is compared before location_of is called, because that function would read the
  // scenario as if it were a pci_device.
  EXPECT_EQ(slot == unset ? "(unset)" : location_of(slot), c.slot);
  EXPECT_TRUE(trace_events().empty());
}

// An empty driver name stands for a device with no driver bound, which is what makes the scan
// answer 1 instead of 0.
void gpu(qvnsim::PciBus& bus, const std::string& location, const char* driver = "") {
  bus.add_gpu(location).driver = driver;
}

// Starts from a complete GPU and changes just the two values passed in, so when the scan passes
// such a device over, the cause must be its vendor or its class code.
void other(qvnsim::PciBus& bus, const std::string& location, uint16_t vendor, uint32_t class_code) {
  qvnsim::PciDevice& device = bus.add_gpu(location);
  device.vendor = vendor;
  device.class_code = class_code;
}

// The rows fix several rules together: vendor and the whole class code must match, records fill in
// bus order up to two, and the caller gets the last match even if it was not recorded. When the
// PCI system does not start, the scan returns before touching the slot; in the other failures the
// slot becomes null.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(ScanCase{"gpu_without_driver",
                               [](qvnsim::PciBus& b) { gpu(b, kGpu0); },
                               1,
                               "",
                               1,
                               {kGpu0, ""},
                               kGpu0},
                      ScanCase{"gpu_with_driver",
                               [](qvnsim::PciBus& b) { gpu(b, kGpu0, "qvngpu"); },
                               0,
                               "PCI device driver is loaded.\n",
                               1,
                               {kGpu0, ""},
                               kGpu0},
                      ScanCase{"vendor_and_exact_class",
                               [](qvnsim::PciBus& b) {
                                 other(b, "0000:00:02.0", 0x8086, 0x030000);  // another maker's VGA
                                 other(b, "0000:02:00.0", 0x1fae, 0x030200);  // 3D controller
                                 other(b, "0000:03:00.0", 0x1fae, 0x030001);  // VGA, interface 1
                                 other(b, "0000:03:00.1", 0x1fae, 0x040300);  // audio function
                                 other(b, "0000:05:00.0", 0x1fae, 0x000000);
                                 // The one match comes last on the bus and still lands in record
                                 // 0, so records fill by order of matches, not by position among
                                 // the devices.
                                 gpu(b, kGpu1);
                               },
                               1,
                               "",
                               1,
                               {kGpu1, ""},
                               kGpu1},
                      ScanCase{"two_gpus_in_bus_order",
                               [](qvnsim::PciBus& b) {
                                 // Added in reverse, so that the expected order 03 then 04 can
                                 // come from the bus order alone and not from the order of the
                                 // scenario's list.
                                 gpu(b, kGpu1);
                                 gpu(b, kGpu0);
                               },
                               1,
                               "",
                               2,
                               {kGpu0, kGpu1},
                               kGpu1},
                      ScanCase{"third_gpu_unrecorded_but_last",
                               [](qvnsim::PciBus& b) {
                                 // The two recorded GPUs have a driver and the third has none. The
                                 // result 1 and the empty console show that only the last GPU's
                                 // driver state counts. The third still reaches the caller, while
                                 // device_count stays at 2.
                                 gpu(b, kGpu0, "qvngpu");
                                 gpu(b, kGpu1, "qvngpu");
                                 gpu(b, "0000:0a:00.0");
                               },
                               1,
                               "",
                               2,
                               {kGpu0, kGpu1},
                               "0000:0a:00.0"},
                      ScanCase{"driver_asked_of_the_last_gpu",
                               [](qvnsim::PciBus& b) {
                                 // The mirror of the case before: only the unrecorded last GPU has
                                 // a driver. Its name is vfio-pci, and the answer is still 0 with
                                 // the message, so a driver of another name counts as loaded too.
                                 gpu(b, kGpu0);
                                 gpu(b, kGpu1);
                                 gpu(b, "0000:0a:00.0", "vfio-pci");
                               },
                               0,
                               "PCI device driver is loaded.\n",
                               2,
                               {kGpu0, kGpu1},
                               "0000:0a:00.0"},
                      ScanCase{
                          "no_gpu",
                          [](qvnsim::PciBus& b) { other(b, "0000:00:02.0", 0x8086, 0x030000); },
                          -1,
                          "",
                          0,
                          {"", ""},
                          ""},
                      ScanCase{"empty_bus", [](qvnsim::PciBus&) {}, -1, "", 0, {"", ""}, ""},
                      ScanCase{"probe_fails_after_a_gpu",
                               [](qvnsim::PciBus& b) {
                                 // In bus order the scan meets the GPU 03:00.0, then the failing
                                 // function 03:00.1. The GPU was already counted, so device_count
                                 // is 1, but its record is emptied and the caller gets null. Code
                                 // that follows the count must therefore check the record's device
                                 // as well.
                                 gpu(b, kGpu0);
                                 other(b, "0000:03:00.1", 0x1fae, 0x040300);
                                 b.at("0000:03:00.1").probe_fails = true;
                                 gpu(b, kGpu1);
                               },
                               -1,
                               "Failed to probe PCI device.\n",
                               1,
                               {"", ""},
                               ""},
                      ScanCase{"probe_fails_before_any_gpu",
                               [](qvnsim::PciBus& b) {
                                 // The failing device is itself the first GPU. A count of 0 shows
                                 // that probing comes before counting and that the scan stops
                                 // there, since the sound GPU on bus 04 is not counted either.
                                 gpu(b, kGpu0);
                                 b.at(kGpu0).probe_fails = true;
                                 gpu(b, kGpu1);
                               },
                               -1,
                               "Failed to probe PCI device.\n",
                               0,
                               {"", ""},
                               ""},
                      ScanCase{"no_pci_bus",
                               [](qvnsim::PciBus& b) { b.present = false; },
                               -1,
                               "Failed to initialize PCI system.\n",
                               0,
                               {"", ""},
                               "(unset)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutOfBand, ScanWithoutGpuLeavesTheRegistryAsItWas) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Erasing shifts the later entries down by one. Once 03:00.0 at index 2 is gone, 04:00.0 moves
  // from index 4 to index 3, which is why the second offset is 3.
  scenario.pci.devices.erase(scenario.pci.devices.begin() + 2);  // 0000:03:00.0
  scenario.pci.devices.erase(scenario.pci.devices.begin() + 3);  // 0000:04:00.0
  boot(scenario);
  qvnml_init();
  // Taken after in-band start-up has filled the registry, so the byte comparison at the end proves
  // that a scan finding nothing leaves the in-band fields and device_count alone.
  const qvnml_registry_t before = globals;
  pci_device* slot = nullptr;
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(is_qvngpu_driver_loaded(&slot), -1); }), "");
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(differing_bytes(&before, &globals, sizeof before), std::vector<size_t>{});
}

// In-band discovery and the PCI scan count independently. Changing the class code of 04:00.0 hides
// it from the scan but not from in-band start-up, so the count goes from 2 to 1 while the second
// record keeps its in-band data.
TEST_F(OutOfBand, ScanReplacesTheCountOfInBandDiscovery) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.pci.at(kGpu1).class_code = 0x038000;
  boot(scenario);
  qvnml_init();
  ASSERT_EQ(globals.device_count, 2);
  pci_device* slot = nullptr;
  capture_stdout([&] { EXPECT_EQ(is_qvngpu_driver_loaded(&slot), 0); });
  EXPECT_EQ(globals.device_count, 1);
  EXPECT_EQ(location_of(slot), kGpu0);
  EXPECT_STREQ(globals.devices[1].card_path, "/sys/class/drm/card1");  // the rest stays
}

// A new scan starts a new PCI system and frees the old one, whose devices
// the records of the earlier scan must then no longer hold.
TEST_F(OutOfBand, RescanDropsTheDevicesOfTheEarlierScan) {
  boot();
  capture_stdout([] { qvnml_out_of_band_init(); });
  ASSERT_EQ(recorded_devices(), (std::vector<std::string>{kGpu0, kGpu1}));
  // Not const, because it becomes the expected registry further down: the same bytes with just the
  // two device pointers cleared. The second boot swaps the machine but leaves the registry as it
  // was.
  qvnml_registry_t before = globals;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.pci.devices.clear();
  boot(scenario);
  pci_device* slot = nullptr;
  EXPECT_EQ(is_qvngpu_driver_loaded(&slot), -1);
  // Printing a location follows the stored pointer, so a record still holding a device of the
  // earlier scan would be read here after that device was freed.
  EXPECT_EQ(recorded_devices(), (std::vector<std::string>{"", ""}));
  before.devices[0].pci_dev = before.devices[1].pci_dev = nullptr;
  EXPECT_EQ(differing_bytes(&before, &globals, sizeof before), std::vector<size_t>{});
  int32_t voltage = 7;
  // With its device pointer cleared, the record has nothing to map, so the reading must return -1
  // and leave the caller's 7 in place.
  EXPECT_EQ(qvnml_device_get_power_info_by_out_of_band(&globals.devices[0], &voltage), -1);
  EXPECT_EQ(voltage, 7);
}

// Seventeen GPUs on the bus, listed out of bus order: the first sixteen in
// bus order are recorded, two in the registry and the rest as further GPUs,
// and each gets its snapshot; the two-slot operations still see two.
TEST_F(OutOfBand, ScanRecordsSixteenGpusInBusOrder) {
  qvnsim::Scenario scenario;
  std::vector<std::string> locations;
  // Counting down adds bus 0x20 first and 0x10 last, the reverse of bus order, while inserting at
  // the front keeps the expected list ascending. Locations[i] then is bus 0x10 + i, and the
  // seventeenth, locations[16], is the one left out.
  for (int k = 16; k >= 0; --k) {
    char location[16];
    snprintf(location, sizeof location, "0000:%02x:00.0", 0x10 + k);
    locations.insert(locations.begin(), location);
    qvnsim::PciDevice& gpu = scenario.pci.add_gpu(location);
    // A different temperature per GPU exposes mixed-up devices: the GPU at index i must report 20
    // + i, so index 5 on bus 0x15 gives 25.
    gpu.firmware.temperature = static_cast<uint32_t>(20 + k);
    gpu.board.voltage_code = 96;
  }
  boot(scenario);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(qvnml_out_of_band_init(), 1); }), "");
  EXPECT_EQ(globals.device_count, 2);
  uint32_t count = 0;
  // The plain count covers the two registry slots, while the "_all" calls also reach the further
  // GPUs. Both are asked after the same scan, so their answers 2 and 16 have to exist side by
  // side.
  qvnml_device_get_count(&count);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(qvnml_device_get_count_all(&count), QVNML_SUCCESS);
  ASSERT_EQ(count, 16u);
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    qvnml_device_t* handle = nullptr;
    ASSERT_EQ(qvnml_device_get_handle_by_index_all(i, &handle), QVNML_SUCCESS);
    EXPECT_EQ(location_of(handle->pci_dev), locations[i]);
    EXPECT_EQ(handle->bus, 0x10u + i);
    EXPECT_STREQ(handle->oob_name, "QVN TARVO A0");
    qvnml_device_query_t query = {};
    EXPECT_EQ(qvnml_device_query_by_out_of_band(handle, &query), 0);
    EXPECT_EQ(query.temp_input, static_cast<int32_t>(20 + i));
    EXPECT_EQ(query.power_voltage, 840);
    qvnml_device_t* found = nullptr;
    EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(locations[i].c_str(), &found),
              QVNML_SUCCESS);
    EXPECT_EQ(found, handle);
  }
  qvnml_device_t* found = nullptr;
  // The seventeenth GPU is on the bus but was not recorded, so a lookup by its location reports
  // that it is not found.
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(locations[16].c_str(), &found),
            QVNML_ERROR_NOT_FOUND);
  EXPECT_EQ(mapped_windows(), 0);
  EXPECT_TRUE(trace_events().empty());
  // A new scan that finds fewer GPUs ends the further ones it does not find.
  scenario.pci.devices.resize(3);  // the three of the highest buses
  // The list was built from the highest bus down, so its first three entries are buses 0x20, 0x1f
  // and 0x1e. Scanned in bus order they come out reversed, which puts 0x20 at index 2: the very
  // GPU that was left out before.
  boot(scenario);
  capture_stdout([] { qvnml_out_of_band_init(); });
  ASSERT_EQ(qvnml_device_get_count_all(&count), QVNML_SUCCESS);
  EXPECT_EQ(count, 3u);
  qvnml_device_t* third = nullptr;
  ASSERT_EQ(qvnml_device_get_handle_by_index_all(2, &third), QVNML_SUCCESS);
  EXPECT_EQ(location_of(third->pci_dev), locations[16]);
  EXPECT_EQ(third->bus, 0x20u);
}

// ---- the snapshot ----

TEST_F(OutOfBand, InitTakesTheSnapshotOfBothGpus) {
  // Start-up returns 1 here although a driver is loaded, a case in which the scan on its own
  // returns 0. The two results must not be read alike.
  boot();
  int32_t rc = 0;
  std::string out = capture_stdout([&] { rc = qvnml_out_of_band_init(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "PCI device driver is loaded.\n");  // the snapshots are taken all the same
  EXPECT_EQ(globals.device_count, 2);
  struct Want {
    uint64_t bus;
    int32_t gfx, ndf;
  };
  // The two boards differ in bus and clocks so that a snapshot written to the wrong record is
  // noticed. By the clock tables, 1100 is gfx entry 7 and 1000 entry 5; 1600 is ndf entry 0 and
  // 1500 entry 1.
  const Want want[] = {{3, 1100, 1600}, {4, 1000, 1500}};
  for (int i = 0; i < 2; ++i) {
    const qvnml_device_t& d = globals.devices[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.domain, 0u);
    EXPECT_EQ(d.bus, want[i].bus);
    EXPECT_EQ(d.device, 0u);
    EXPECT_EQ(d.func, 0u);
    EXPECT_EQ(d.pci_device_id, 0x0a17u);
    EXPECT_EQ(d.oob_gddr_phys_freq, 1750);
    EXPECT_EQ(d.oob_gfx_freq, want[i].gfx);
    EXPECT_EQ(d.oob_acpu_freq, 1000);
    EXPECT_EQ(d.oob_cmcu_freq, 800);
    EXPECT_EQ(d.oob_ndf_freq, want[i].ndf);
    EXPECT_STREQ(d.oob_name, "QVN TARVO A0");
    EXPECT_STREQ(d.oob_vbios_version, "TARVO-A0-1.03.07");
    EXPECT_STREQ(d.oob_fw_ver, "v1.4.66");
    EXPECT_EQ(d.oob_fb_total, 17179869184u);
    EXPECT_EQ(d.card_path[0], '\0');  // no in-band field is written
  }
  EXPECT_EQ(mapped_windows(), 0);
  EXPECT_TRUE(trace_events().empty());
}

// The failed probe on bus 04 leaves device_count at 1 with an empty first record. Start-up must
// look at the device pointer and not just the count, or it would take a snapshot of a null device.
// It still returns 1, and the record stays byte for byte as it was.
TEST_F(OutOfBand, InitSkipsRecordsLostWithAFailedProbe) {
  qvnsim::Scenario scenario = one_gpu();
  scenario.pci.add_gpu(kGpu1).probe_fails = true;
  boot(scenario);
  qvnml_device_t before = globals.devices[0];
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(qvnml_out_of_band_init(), 1); }),
            "Failed to probe PCI device.\n");
  EXPECT_EQ(globals.device_count, 1);
  EXPECT_EQ(differing_bytes(&before, &globals.devices[0], sizeof before), std::vector<size_t>{});
}

// A firmware word selects a table entry; one outside the table gives 0.
struct TableCase {
  const char* name;
  QVN_ROW_NAMED(TableCase)
  uint32_t qvnsim::BoardWindow::*word;
  uint32_t index;
  // Together with the word above, this member pointer lets one test body serve all rows: the row
  // names the firmware word to set and the record field in which the clock should appear.
  int32_t qvnml_device_t::*clock;
  int32_t want;
};

class BoardTables : public OutOfBand, public ::testing::WithParamInterface<TableCase> {};

TEST_P(BoardTables, GiveTheClock) {
  const TableCase& c = GetParam();
  // The word has to be in place before the boot, so it is set through the edit that one_gpu runs
  // on its device. The snapshot is then taken directly for record 0, without going through
  // qvnml_out_of_band_init.
  pci_device* gpu = scan(one_gpu([&](qvnsim::PciDevice& d) { d.board.*c.word = c.index; }));
  // An index outside a table is not an error: the snapshot still returns 0 and prints nothing, and
  // the clock field alone shows it.
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(qvnml_pci_out_of_band_manager(0, gpu), 0); }), "");
  EXPECT_EQ(globals.devices[0].*c.clock, c.want);
}

std::vector<TableCase> table_cases() {
  std::vector<TableCase> rows;
  static const char* const kNames[] = {"gfx_0",  "gfx_1",  "gfx_2",  "gfx_3",  "gfx_4",
                                       "gfx_5",  "gfx_6",  "gfx_7",  "gfx_8",  "gfx_9",
                                       "gfx_10", "gfx_11", "gfx_12", "gfx_13", "gfx_14"};
  // The position in the array is the table index. Entries whose text is not in gigahertz come out
  // as 0, as index 0 with "800M" does, so a 0 here does not mean that the table has no such entry.
  const int32_t gfx[] = {0, 0, 0, 0, 0, 1000, 0, 1100, 0, 1200, 0, 1300, 0, 1400, 1500};
  auto word = &qvnsim::BoardWindow::frequency_index;
  for (uint32_t i = 0; i < 15; ++i) {
    rows.push_back({kNames[i], word, i, &qvnml_device_t::oob_gfx_freq, gfx[i]});
  }
  rows.push_back({"gfx_past_the_table", word, 15, &qvnml_device_t::oob_gfx_freq, 0});
  // As a signed number this word would be -1, which passes a check made only against the upper
  // end. The expected 0 requires that it be refused as well.
  rows.push_back({"gfx_far_out", word, 0xffffffff, &qvnml_device_t::oob_gfx_freq, 0});
  word = &qvnsim::BoardWindow::ndf_index;
  rows.push_back({"ndf_0", word, 0, &qvnml_device_t::oob_ndf_freq, 1600});
  rows.push_back({"ndf_1", word, 1, &qvnml_device_t::oob_ndf_freq, 1500});
  rows.push_back({"ndf_past_the_table", word, 2, &qvnml_device_t::oob_ndf_freq, 0});
  word = &qvnsim::BoardWindow::memory_clock_index;
  const int32_t memory[] = {1000, 1500, 1750, 1900, 2000};
  static const char* const kMemoryNames[] = {"memory_0", "memory_1", "memory_2", "memory_3",
                                             "memory_4"};
  for (uint32_t i = 0; i < 5; ++i) {
    rows.push_back({kMemoryNames[i], word, i, &qvnml_device_t::oob_gddr_phys_freq, memory[i]});
  }
  rows.push_back({"memory_past_the_table", word, 5, &qvnml_device_t::oob_gddr_phys_freq, 0});
  word = &qvnsim::BoardWindow::acpu_freq;
  // These last two words are clocks themselves, not indexes. 0xfffffffe arriving as -2 shows that
  // the 32 bits are stored unchanged, with no table and no range check.
  rows.push_back({"acpu_as_read", word, 0xfffffffe, &qvnml_device_t::oob_acpu_freq, -2});
  word = &qvnsim::BoardWindow::cmcu_freq;
  rows.push_back({"cmcu_as_read", word, 733, &qvnml_device_t::oob_cmcu_freq, 733});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardTables, ::testing::ValuesIn(table_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts of the snapshot: product name, firmware version, VBIOS version.
struct TextCase {
  const char* name;
  QVN_ROW_NAMED(TextCase)
  std::function<void(qvnsim::PciDevice&)> set;
  // The pointer's type includes the length, so a row can only name a field of exactly 64
  // characters, the size the test body fills and compares.
  char (qvnml_device_t::*field)[64];
  std::string want;
};

class SnapshotTexts : public OutOfBand, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SnapshotTexts, AreFormattedAndTerminated) {
  const TextCase& c = GetParam();
  pci_device* gpu = scan(one_gpu(c.set));
  // Filling the field with 'x' first makes a missing terminator or leftover bytes after a short
  // text visible.
  memset(globals.devices[0].*c.field, 'x', 64);
  EXPECT_EQ(qvnml_pci_out_of_band_manager(0, gpu), 0);
  // The whole field: the text, then zeros.
  std::string want(64, '\0');
  // Replaces as many characters as the text has, so the string stays 64 long. "v0.0.0" becomes
  // those six characters followed by 58 zeros.
  want.replace(0, c.want.size(), c.want);
  EXPECT_EQ(std::string(globals.devices[0].*c.field, 64), want);
}

// The firmware version is the top byte, the next byte and the low 16 bits, in hexadecimal without
// leading zeros: 0x0a0b00ff gives "va.b.ff" and 0x1f000100 gives "v1f.0.100". A VBIOS text filling
// its 64 bytes loses its last character to the terminator, leaving 63.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotTexts,
    ::testing::Values(
        TextCase{"name_qvn", [](qvnsim::PciDevice&) {}, &qvnml_device_t::oob_name, "QVN TARVO A0"},
        TextCase{"name_pelmora", [](qvnsim::PciDevice& d) { d.board.designer = 1; },
                 &qvnml_device_t::oob_name, "Pelmora TARVO A0"},
        TextCase{"name_saltreeve", [](qvnsim::PciDevice& d) { d.board.designer = 2; },
                 &qvnml_device_t::oob_name, "Saltreeve TARVO A0"},
        TextCase{"name_unknown_codes",
                 [](qvnsim::PciDevice& d) {
                   d.board.designer = 9;
                   d.board.version = 1;
                 },
                 &qvnml_device_t::oob_name, "Unkonw-Designer TARVO Unkonw-Version"},
        TextCase{"name_top_codes",
                 [](qvnsim::PciDevice& d) {
                   d.board.designer = 255;
                   d.board.version = 255;
                 },
                 &qvnml_device_t::oob_name, "Unkonw-Designer TARVO Unkonw-Version"},
        TextCase{"fw_version_hex_digits",
                 [](qvnsim::PciDevice& d) { d.board.fw_version = 0x0a0b00ff; },
                 &qvnml_device_t::oob_fw_ver, "va.b.ff"},
        TextCase{"fw_version_zero_byte",
                 [](qvnsim::PciDevice& d) { d.board.fw_version = 0x1f000100; },
                 &qvnml_device_t::oob_fw_ver, "v1f.0.100"},
        TextCase{"fw_version_all_ones",
                 [](qvnsim::PciDevice& d) { d.board.fw_version = 0xffffffff; },
                 &qvnml_device_t::oob_fw_ver, "vff.ff.ffff"},
        TextCase{"fw_version_zero", [](qvnsim::PciDevice& d) { d.board.fw_version = 0; },
                 &qvnml_device_t::oob_fw_ver, "v0.0.0"},
        TextCase{"vbios_whole", [](qvnsim::PciDevice&) {}, &qvnml_device_t::oob_vbios_version,
                 "TARVO-A0-1.03.07"},
        TextCase{"vbios_filling_its_field_unterminated",
                 [](qvnsim::PciDevice& d) { d.firmware.vbios_version = std::string(64, 'V'); },
                 &qvnml_device_t::oob_vbios_version, std::string(63, 'V')},
        TextCase{"vbios_empty", [](qvnsim::PciDevice& d) { d.firmware.vbios_version.clear(); },
                 &qvnml_device_t::oob_vbios_version, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each window that cannot be mapped is reported, released windows and all.
struct MappingCase {
  const char* name;
  QVN_ROW_NAMED(MappingCase)
  uint64_t bar4_size;
  std::string console;
  // True when the record is expected to be filled in spite of the -1. That is so for the third
  // window, CMCUVars_T, whose failure does not keep the snapshot from storing what the first two
  // supplied.
  bool record_written;
};

class SnapshotMapping : public OutOfBand, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(SnapshotMapping, FailsForEachWindowOnItsOwn) {
  const MappingCase& c = GetParam();
  pci_device* gpu = scan(one_gpu([&](qvnsim::PciDevice& d) { d.bar4_size = c.bar4_size; }));
  qvnml_device_t& record = globals.devices[0];
  // The pattern marks which bytes the snapshot writes. It wipes the device pointer too, so that is
  // put back before the copy is taken; otherwise the pointer itself would differ.
  memset(&record, 0x5a, sizeof record);
  record.pci_dev = gpu;
  const qvnml_device_t before = record;
  int32_t rc = 0;
  std::string out = capture_stdout([&] { rc = qvnml_pci_out_of_band_manager(0, gpu); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, c.console);
  EXPECT_EQ(mapped_windows(), 0);
  if (c.record_written) {
    EXPECT_EQ(record.bus, 3u);
    EXPECT_EQ(record.pci_device_id, 0x0a17u);
    EXPECT_EQ(record.oob_gfx_freq, 0);  // index 0: "800M"
    EXPECT_EQ(record.oob_ndf_freq, 1600);
    EXPECT_EQ(record.oob_gddr_phys_freq, 1000);
    EXPECT_STREQ(record.oob_name, "QVN TARVO A0");
    EXPECT_STREQ(record.oob_vbios_version, "TARVO-A0-1.03.07");
    EXPECT_STREQ(record.oob_fw_ver, "v1.4.66");
    // The scenario sets no memory size, so 0 is the value read, and it replaces the pattern. The
    // card path below is an in-band field and must keep the pattern.
    EXPECT_EQ(record.oob_fb_total, 0u);
    EXPECT_EQ(memcmp(record.card_path, before.card_path, sizeof record.card_path), 0);
  } else {
    EXPECT_EQ(differing_bytes(&before, &record, sizeof record), std::vector<size_t>{});
  }
}

// The sizes are chosen against window starts of 0x58000, 0x59000 and 0x6ff000. A BAR of 0x58800
// ends inside the first window, which libpciaccess reports as E2BIG; one of 0x58000 ends where
// that window starts, so no region contains it and the error is ENOENT. Later windows lie past the
// end as well, yet one message appears: the snapshot stops at the first failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotMapping,
    ::testing::Values(
        MappingCase{"board_window_cut_off", 0x58800,
                    "Faild to map BAR4\nError: Argument list too long\n", false},
        MappingCase{"board_window_past_the_bar", 0x58000,
                    "Faild to map BAR4\nError: No such file or directory\n", false},
        MappingCase{"firmware_window_cut_off", 0x5a000,
                    "Faild to map FW GLOABL STRUCT BAR4\nError: Argument list too long\n", false},
        MappingCase{"cmcu_window_cut_off", 0x6ff100,
                    "Faild to map CMCUVars_T BAR4\nError: Argument list too long\n", true},
        MappingCase{"cmcu_window_past_the_bar", 0x100000,
                    "Faild to map CMCUVars_T BAR4\nError: No such file or directory\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutOfBand, SnapshotRefusesAnIndexOutsideTheRegistry) {
  pci_device* gpu = scan(one_gpu());
  const qvnml_registry_t before = globals;
  // The registry has two slots, so 2 is the first index past the end and -1 the last one before
  // the start. The device passed is a valid one, which leaves the index as the only reason to
  // refuse, and the refusal prints nothing.
  for (int32_t index : {-1, 2, 1000}) {
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(qvnml_pci_out_of_band_manager(index, gpu), -1); }),
              "");
  }
  EXPECT_EQ(differing_bytes(&before, &globals, sizeof before), std::vector<size_t>{});
}

// ---- lookups ----

struct LookupCase {
  const char* name;
  QVN_ROW_NAMED(LookupCase)
  const char* (*lookup)(int32_t);
  int32_t code;
  std::string want;
};

class Lookups : public ::testing::TestWithParam<LookupCase> {};

// The expected text is a std::string, so the comparison is by content and not by the address of
// the returned literal.
TEST_P(Lookups, GiveTheTableText) {
  EXPECT_EQ(GetParam().lookup(GetParam().code), GetParam().want);
}

// Voltage codes must match exactly: 84 lies between the known 83 and 89 and gives the unknown
// text, not the nearest voltage. The negative codes check that the lookups do not index in front
// of their tables.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lookups,
    ::testing::Values(LookupCase{"designer_0", BoardDesignerStr, 0, "QVN"},
                      LookupCase{"designer_1", BoardDesignerStr, 1, "Pelmora"},
                      LookupCase{"designer_2", BoardDesignerStr, 2, "Saltreeve"},
                      LookupCase{"designer_3", BoardDesignerStr, 3, "Unkonw-Designer"},
                      LookupCase{"designer_negative", BoardDesignerStr, -1, "Unkonw-Designer"},
                      LookupCase{"version_0", BoardVersionStr, 0, "A0"},
                      LookupCase{"version_1", BoardVersionStr, 1, "Unkonw-Version"},
                      LookupCase{"version_negative", BoardVersionStr, INT32_MIN, "Unkonw-Version"},
                      LookupCase{"voltage_83", GCoreVoltageStr, 83, "760mV"},
                      LookupCase{"voltage_89", GCoreVoltageStr, 89, "800mV"},
                      LookupCase{"voltage_96", GCoreVoltageStr, 96, "840mV"},
                      LookupCase{"voltage_103", GCoreVoltageStr, 103, "880mV"},
                      LookupCase{"voltage_115", GCoreVoltageStr, 115, "960mV"},
                      LookupCase{"voltage_121", GCoreVoltageStr, 121, "1000mV"},
                      LookupCase{"voltage_140", GCoreVoltageStr, 140, "1120mV"},
                      LookupCase{"voltage_between_codes", GCoreVoltageStr, 84, "Unknow"},
                      LookupCase{"voltage_zero", GCoreVoltageStr, 0, "Unknow"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrequencyText {
  const char* name;
  QVN_ROW_NAMED(FrequencyText)
  const char* text;
  int32_t want;
};

class FrequencyTexts : public ::testing::TestWithParam<FrequencyText> {};

TEST_P(FrequencyTexts, ConvertOnlyGigahertz) {
  EXPECT_EQ(convert_freq_str2_int(GetParam().text), GetParam().want);
}

// The number before "G" is multiplied by 1000 and cut toward zero: "1.0005G" is 1000.5 and gives
// 1000. Other units give 0, so "800M" is not 800. "3000000G" would be 3,000,000,000, above the
// 32-bit limit of 2,147,483,647, and gives 0 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrequencyTexts,
    ::testing::Values(FrequencyText{"whole_gigahertz", "1G", 1000},
                      FrequencyText{"fraction", "1.1G", 1100},
                      FrequencyText{"truncated_toward_zero", "1.0005G", 1000},
                      FrequencyText{"negative_truncated_toward_zero", "-1.0005G", -1000},
                      FrequencyText{"leading_blank", " 1.5G", 1500},
                      FrequencyText{"megahertz", "800M", 0}, FrequencyText{"no_unit", "1100", 0},
                      FrequencyText{"unit_only", "G", 0}, FrequencyText{"empty", "", 0},
                      FrequencyText{"beyond_32_bits", "3000000G", 0},
                      FrequencyText{"not_a_number", "nanG", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the readings ----

struct VoltageCase {
  const char* name;
  QVN_ROW_NAMED(VoltageCase)
  uint32_t code;
  int32_t result;
  int32_t want;  // the caller's value afterwards
};

class VoltageReading : public OutOfBand, public ::testing::WithParamInterface<VoltageCase> {};

TEST_P(VoltageReading, StoresTheMillivoltsOfTheCode) {
  const VoltageCase& c = GetParam();
  scan(one_gpu([&](qvnsim::PciDevice& d) { d.board.voltage_code = c.code; }));
  // A value that no voltage code produces, so a failed reading can be seen to have left it alone.
  int32_t voltage = 12345;
  int32_t rc = 0;
  std::string out = capture_stdout(
      [&] { rc = qvnml_device_get_power_info_by_out_of_band(&globals.devices[0], &voltage); });
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(voltage, c.want);
  EXPECT_EQ(out, "");
  EXPECT_EQ(mapped_windows(), 0);
}

// The last row, 0x80000053, is code 83 (0x53) with the top bit set. Dropping that bit would
// wrongly give 760, so the whole word has to be considered.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoltageReading,
    ::testing::Values(VoltageCase{"code_83", 83, 0, 760}, VoltageCase{"code_89", 89, 0, 800},
                      VoltageCase{"code_96", 96, 0, 840}, VoltageCase{"code_103", 103, 0, 880},
                      VoltageCase{"code_115", 115, 0, 960}, VoltageCase{"code_121", 121, 0, 1000},
                      VoltageCase{"code_140", 140, 0, 1120},
                      VoltageCase{"unknown_code", 84, -1, 12345},
                      VoltageCase{"code_zero", 0, -1, 12345},
                      VoltageCase{"code_beyond_31_bits", 0x80000053, -1, 12345}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutOfBand, TemperatureReadingFillsOnlyTheCurrentTemperature) {
  // The second value checks the sign: -5 goes into the firmware word as 0xfffffffb and must come
  // back as -5. Each round boots a new machine and scans it again.
  for (int32_t temperature : {45, -5}) {
    scan(one_gpu([&](qvnsim::PciDevice& d) {
      d.firmware.temperature = static_cast<uint32_t>(temperature);
    }));
    qvnml_temper_info_t temper;
    memset(&temper, 0x5a, sizeof temper);
    // Expected and actual start from the same pattern and differ in one field, so the byte
    // comparison also proves that the reading leaves the other temperature fields alone.
    qvnml_temper_info_t want = temper;
    want.temp_input = temperature;
    std::string out = capture_stdout([&] {
      EXPECT_EQ(qvnml_device_get_temp_info_by_out_of_band(&globals.devices[0], &temper), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(differing_bytes(&want, &temper, sizeof want), std::vector<size_t>{});
    EXPECT_EQ(mapped_windows(), 0);
  }
}

TEST_F(OutOfBand, FanReadingGivesTheWordAsItStands) {
  // Different from the 2400 that one_gpu sets, and expected back without scaling.
  scan(one_gpu([](qvnsim::PciDevice& d) { d.cmcu.fan_speed = 3150; }));
  int32_t speed = 0;
  EXPECT_EQ(capture_stdout([&] {
              EXPECT_EQ(qvnml_device_get_fan_speed_by_out_of_band(&globals.devices[0], &speed), 0);
            }),
            "");
  EXPECT_EQ(speed, 3150);
  EXPECT_EQ(mapped_windows(), 0);
}

TEST_F(OutOfBand, ReadingsReportWindowsThatCannotBeMapped) {
  // The BAR ends inside the board window and before the other two. Hence the voltage reading
  // reports a range that is too long, and the temperature and fan readings report that no region
  // contains theirs.
  scan(one_gpu([](qvnsim::PciDevice& d) { d.bar4_size = 0x58800; }));
  qvnml_device_t* gpu = &globals.devices[0];
  int32_t voltage = 1, speed = 2;
  qvnml_temper_info_t temper;
  memset(&temper, 0x5a, sizeof temper);
  const qvnml_temper_info_t before = temper;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(qvnml_device_get_power_info_by_out_of_band(gpu, &voltage), -1);
    EXPECT_EQ(qvnml_device_get_temp_info_by_out_of_band(gpu, &temper), -1);
    EXPECT_EQ(qvnml_device_get_fan_speed_by_out_of_band(gpu, &speed), -1);
  });
  EXPECT_EQ(out,
            "Faild to map BAR4\nError: Argument list too long\n"
            "Faild to map FW GLOABL STRUCT BAR4\nError: No such file or directory\n"
            "Faild to map CMCUVars_T BAR4\nError: No such file or directory\n");
  EXPECT_EQ(voltage, 1);
  EXPECT_EQ(speed, 2);
  EXPECT_EQ(memcmp(&before, &temper, sizeof temper), 0);
  EXPECT_EQ(mapped_windows(), 0);
}

// ---- the query ----

// The query record as the caller left it (a byte pattern), with the fields
// the out-of-band query fills set as given.
qvnml_device_query_t patterned_query() {
  // Fields that the query does not fill keep this pattern, so a test can compare the whole record
  // and notice a write to a field that belongs to in-band access.
  qvnml_device_query_t query;
  memset(&query, 0xa5, sizeof query);
  return query;
}

template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
  // The rest of the field is expected to be zeros, not the old pattern. The text must be shorter
  // than the field to stay terminated; no length check is made here.
  memset(field, 0, N);
  memcpy(field, text.data(), text.size());
}

TEST_F(OutOfBand, QueryFillsTheOutOfBandFieldsOnly) {
  boot();
  capture_stdout([] { qvnml_out_of_band_init(); });
  qvnml_device_query_t query = patterned_query();
  // Starts as a copy of the pattern, so the assignments below are the full list of fields the
  // query may touch. Those set to 0 matter too, since the pattern has to be replaced there.
  qvnml_device_query_t want = query;
  want.gddr_phys_freq = 1750;
  want.gfx_freq = 1100;
  want.acpu_freq = 1000;
  want.cmcu_freq = 800;
  want.ndf_freq = 1600;
  want.pci_domain = 0;
  want.pci_bus = 3;
  want.pci_device = 0;
  want.pci_function = 0;
  want.pci_device_id = 0x0a17;
  set_text(want.vbios_version, "TARVO-A0-1.03.07");
  set_text(want.fw_ver, "v1.4.66");
  want.fb_total = 17179869184;
  set_text(want.name, "QVN TARVO A0");
  // These last three are read from the device during the query; the fields above come from the
  // snapshot already held in the record.
  want.temp_input = 45;
  want.power_voltage = 840;
  want.fan_speed = 2400;
  int32_t rc = -7;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_query_by_out_of_band(&globals.devices[0], &query); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(differing_bytes(&want, &query, sizeof want), std::vector<size_t>{});
  EXPECT_EQ(mapped_windows(), 0);
}

TEST_F(OutOfBand, QueryCutsTheFirmwareTexts) {
  qvnsim::Scenario scenario = one_gpu([](qvnsim::PciDevice& d) {
    d.board.fw_version = 0xffffffff;  // "vff.ff.ffff"
    d.firmware.vbios_version = std::string(64, 'V');
  });
  scenario.pci.add_gpu(kGpu1).board.fw_version = 0x1f000100;  // "v1f.0.100", nine characters
  boot(scenario);
  qvnml_out_of_band_init();
  qvnml_device_query_t query = patterned_query();
  qvnml_device_query_by_out_of_band(&globals.devices[0], &query);
  // The field holds ten bytes, so the eleven characters of "vff.ff.ffff" are cut to nine plus a
  // terminator. The explicit length 10 makes the string include that final zero, which would
  // otherwise end it early.
  EXPECT_EQ(std::string(query.fw_ver, sizeof query.fw_ver), std::string("vff.ff.ff\0", 10));
  EXPECT_EQ(std::string(query.vbios_version, sizeof query.vbios_version),
            std::string(19, 'V') + '\0');
  // The same query record is used again without clearing. The second GPU has no VBIOS text, so
  // twenty zeros are expected, with none of the earlier V's left over.
  qvnml_device_query_by_out_of_band(&globals.devices[1], &query);
  EXPECT_EQ(std::string(query.fw_ver, sizeof query.fw_ver), std::string("v1f.0.100\0", 10));
  EXPECT_EQ(std::string(query.vbios_version, sizeof query.vbios_version), std::string(20, '\0'));
}

// A window that another mapping in the process holds cannot be mapped
// again (libpciaccess refuses a second mapping of the same range): each
// window can so fail on its own, and only its reading comes out 0.
struct HeldWindow {
  const char* name;
  QVN_ROW_NAMED(HeldWindow)
  pciaddr_t offset;
  pciaddr_t size;
  std::string console;
  int32_t temp_input, power_voltage, fan_speed;
};

class QueryWithAHeldWindow : public OutOfBand, public ::testing::WithParamInterface<HeldWindow> {};

TEST_P(QueryWithAHeldWindow, StoresZeroForTheFailedReading) {
  const HeldWindow& c = GetParam();
  pci_device* gpu = scan(one_gpu());
  // Taken while the windows are still free, so the record holds a complete snapshot before the
  // test occupies one of them.
  ASSERT_EQ(qvnml_pci_out_of_band_manager(0, gpu), 0);
  void* held = nullptr;
  // Maps exactly the range the library code will want, at its offset from the start of BAR 4. The
  // mapping belongs to the test and must last through both the query and the second snapshot.
  ASSERT_EQ(pci_device_map_range(gpu, gpu->regions[4].base_addr + c.offset, c.size, 0, &held), 0);
  qvnml_device_query_t query = patterned_query();
  int32_t rc = -7;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_query_by_out_of_band(&globals.devices[0], &query); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, c.console);
  EXPECT_EQ(query.temp_input, c.temp_input);
  EXPECT_EQ(query.power_voltage, c.power_voltage);
  EXPECT_EQ(query.fan_speed, c.fan_speed);
  // Index 0 of the gfx table converts to 0, so this is the snapshot's value replacing the pattern
  // and not a sign of failure.
  EXPECT_EQ(query.gfx_freq, 0u);  // the snapshot's fields all the same
  EXPECT_EQ(query.ndf_freq, 1600u);
  // The snapshot reports the held window too, and releases the others.
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(qvnml_pci_out_of_band_manager(0, gpu), -1); }),
            c.console);
  // The one mapping left is the test's own, so both the query and the failed snapshot have
  // released theirs.
  EXPECT_EQ(mapped_windows(), 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(pci_device_unmap_memory_range(gpu, held, c.size), 0);
#pragma GCC diagnostic pop
}

// Each row holds one window and has its 0 in a different column, which ties the board window to
// the voltage, the firmware window to the temperature and the third to the fan. The other two
// readings keep their normal values.
INSTANTIATE_TEST_SUITE_P(
    Windows, QueryWithAHeldWindow,
    ::testing::Values(HeldWindow{"board", 0x58000, 4096,
                                 "Faild to map BAR4\nError: Invalid argument\n", 45, 0, 2400},
                      HeldWindow{"firmware_global", 0x59000, 19440,
                                 "Faild to map FW GLOABL STRUCT BAR4\nError: Invalid argument\n", 0,
                                 840, 2400},
                      HeldWindow{"cmcu_vars", 0x6ff000, 440,
                                 "Faild to map CMCUVars_T BAR4\nError: Invalid argument\n", 45, 840,
                                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutOfBand, QueryReportsEveryFailedReadingAndStillSucceeds) {
  scan(one_gpu([](qvnsim::PciDevice& d) { d.bar4_size = 0x58800; }));
  // The snapshot fails on this small BAR as well; its messages are captured here so that the text
  // checked below comes from the query alone.
  capture_stdout([] { qvnml_pci_out_of_band_manager(0, globals.devices[0].pci_dev); });
  qvnml_device_query_t query = patterned_query();
  int32_t rc = -7;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_query_by_out_of_band(&globals.devices[0], &query); });
  // The query reports success even with three failed readings. A caller can recognise the failures
  // just by the zeros and the console, whose order shows that temperature is read first, then
  // voltage, then fan speed.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "Faild to map FW GLOABL STRUCT BAR4\nError: No such file or directory\n"
            "Faild to map BAR4\nError: Argument list too long\n"
            "Faild to map CMCUVars_T BAR4\nError: No such file or directory\n");
  EXPECT_EQ(query.temp_input, 0);
  EXPECT_EQ(query.power_voltage, 0);
  EXPECT_EQ(query.fan_speed, 0);
}

// ---- several threads ----

// Threads reading one GPU out-of-band at once each get every value: the
// windows take their turns, and none is mapped twice or released twice.
TEST_F(OutOfBand, ReadingsOnOneGpuFromManyThreads) {
  boot();
  capture_stdout([] { qvnml_out_of_band_init(); });
  qvnml_device_t* gpu = &globals.devices[0];
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // Counts failed rounds over all threads, so it must be atomic. With 8 threads and 100 rounds
  // there are 800 rounds, each making three single readings and one full query.
  std::atomic<int> wrong{0};
  std::string out = capture_stdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          int32_t voltage = 0, speed = 0;
          qvnml_temper_info_t temper = {};
          qvnml_device_query_t query = {};
          bool right = qvnml_device_get_power_info_by_out_of_band(gpu, &voltage) == 0 &&
                       qvnml_device_get_temp_info_by_out_of_band(gpu, &temper) == 0 &&
                       qvnml_device_get_fan_speed_by_out_of_band(gpu, &speed) == 0 &&
                       qvnml_device_query_by_out_of_band(gpu, &query) == 0 && voltage == 840 &&
                       temper.temp_input == 45 && speed == 2400 && query.power_voltage == 840 &&
                       query.temp_input == 45 && query.fan_speed == 2400;
          wrong += right ? 0 : 1;
        }
      });
    }
    // The threads are joined inside the capture, so their whole output is in the text checked
    // below. Two overlapping mappings of one window would be refused by libpciaccess and leave a
    // message there.
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(out, "");  // no window failed to map
  EXPECT_EQ(mapped_windows(), 0);
}

// A GPU whose BAR4 does not open (a FIFO stands at its resource4: the
// opener waits for a writer, as it would on a device that hangs) holds up
// no other GPU's readings: each device's windows have a lock of their own.
TEST_F(OutOfBand, GpuWaitingOnItsWindowsHoldsUpNoOther) {
  boot();
  capture_stdout([] { qvnml_out_of_band_init(); });
  ASSERT_EQ(recorded_devices(), (std::vector<std::string>{kGpu0, kGpu1}));
  const std::string resource = "/sys/bus/pci/devices/" + kGpu1 + "/resource4";
  // Opening a FIFO for reading blocks until a writer opens it, so swapping it in for the resource
  // file makes the next mapping attempt on this GPU hang for as long as the test wants.
  ASSERT_EQ(unlink(resource.c_str()), 0);
  ASSERT_EQ(mkfifo(resource.c_str(), 0600), 0);
  std::string out = capture_stdout([&] {
    auto stuck = std::async(std::launch::async, [] {
      qvnml_temper_info_t temper = {};
      return qvnml_device_get_temp_info_by_out_of_band(&globals.devices[1], &temper);
    });
    // Gives the first thread time to reach its blocking open, so that the second reading really
    // starts while GPU 1 is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // GPU 1 waits in its open
    auto other = std::async(std::launch::async, [] {
      qvnml_temper_info_t temper = {};
      const int32_t rc = qvnml_device_get_temp_info_by_out_of_band(&globals.devices[0], &temper);
      return rc == 0 ? temper.temp_input : -1;
    });
    // Recorded while GPU 1 is still blocked, and checked only after it has been released. A future
    // from std::async waits for its thread when destroyed, so leaving early without opening a
    // writer would hang the test.
    const bool answered = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // A writer lets GPU 1's opener go; the FIFO then cannot be mapped.
    const int writer = open(resource.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails when no reader has the FIFO open, so success also
    // confirms that GPU 1 was waiting in its open.
    EXPECT_GE(writer, 0);
    close(writer);
    EXPECT_TRUE(answered) << "GPU 0's reading waited for GPU 1's windows";
    EXPECT_EQ(other.get(), 45);
    // Once released, the opener holds a FIFO, which cannot be memory-mapped, so this reading has
    // to end in -1 and an error message.
    EXPECT_EQ(stuck.get(), -1);
  });
  EXPECT_NE(out.find("Error: "), std::string::npos) << out;
  EXPECT_EQ(mapped_windows(), 0);
}

// Before any scan a record has no device: the readings fail silently.
TEST_F(OutOfBand, QueryOnARecordWithoutDevice) {
  boot();
  qvnml_init();
  qvnml_device_query_t query = patterned_query();
  int32_t rc = -7;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_query_by_out_of_band(handle(0), &query); });
  // Even with no device to read from, the query returns 0 and stores zeros for the three live
  // values, replacing the pattern. The single readings would have returned -1.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(query.temp_input, 0);
  EXPECT_EQ(query.power_voltage, 0);
  EXPECT_EQ(query.fan_speed, 0);
  EXPECT_EQ(query.pci_bus, 3u);  // in-band start-up read the bus identifier
  // No snapshot has been taken, so the record still holds 0 for the device identifier, and the
  // query copies that over the pattern.
  EXPECT_EQ(query.pci_device_id, 0u);
}

}  // namespace
}  // namespace qvntest
