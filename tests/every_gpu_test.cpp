// Every GPU: discovery beyond the registry's two, the handles of all of
// them, their lookup by bus identifier, and readings on each.
#include <cstring>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Function names as they stand in the trace. FirstTwoGpusExactlyAsBefore filters events by them
// and uses an entry's position here as the index into its saved lists.
const char* const kStartupSteps[] = {"get_product_name", "get_product_dbdf", "get_link_info",
                                     "get_product_hwmon_path"};

// Walks indices from 0 to the reported count, so the result is in index order. A failed lookup is
// reported by EXPECT but still pushed, as null. The size therefore equals the count even then, and
// callers check the size before indexing.
std::vector<qvnml_device_t*> all_handles() {
  std::vector<qvnml_device_t*> handles;
  uint32_t count = 0;
  EXPECT_EQ(qvnml_device_get_count_all(&count), QVNML_SUCCESS);
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* device = nullptr;
    EXPECT_EQ(qvnml_device_get_handle_by_index_all(i, &device), QVNML_SUCCESS);
    handles.push_back(device);
  }
  return handles;
}

// Reads one field through the batch call with a batch of one. The call's own result and the
// entry's status are checked separately, since the entry carries its own status. The -9
// placeholders make an entry the library left unwritten show up as a failed status.
int64_t field_value(qvnml_device_t* device, qvnml_field_t field) {
  qvnml_field_value_t value = {field, -9, -9};
  EXPECT_EQ(qvnml_device_get_field_values(device, 1, &value), QVNML_SUCCESS);
  EXPECT_EQ(value.status, QVNML_SUCCESS) << "field " << field;
  return value.value;
}

TEST_F(GpuTest, FiveGpusHaveHandlesZeroToFour) {
  boot(machine_with_gpus(5));
  qvnml_init();
  uint32_t count = 0;
  qvnml_device_get_count(&count);
  EXPECT_EQ(count, 2u);  // the registry keeps two
  std::vector<qvnml_device_t*> handles = all_handles();
  ASSERT_EQ(handles.size(), 5u);
  // The first two handles must point into the registry itself, so a GPU reached through either
  // index function is one and the same record.
  EXPECT_EQ(handles[0], &globals.devices[0]);
  EXPECT_EQ(handles[1], &globals.devices[1]);
  for (int card = 0; card < 5; ++card) {
    qvnml_device_t* device = handles[card];
    EXPECT_EQ(std::string(device->card_path), card_path(card));
    EXPECT_EQ(std::string(device->hwmon_path), hwmon_path(card));
    EXPECT_EQ(std::string(device->bus_id), bus_id_of(card));
    // Buses are numbered from 3 in card order: card 0 is on bus 3 and card 4 on bus 7, which is
    // the "0000:07:00.0" used by the lookup tests.
    EXPECT_EQ(device->bus, static_cast<uint64_t>(3 + card));
    // 99 is no card's number here, so a call that writes nothing cannot pass, not even for card 0.
    uint32_t minor = 99;
    qvnml_device_get_minor_number(device, &minor);
    EXPECT_EQ(minor, static_cast<uint32_t>(card));
    char name[64];
    EXPECT_EQ(qvnml_device_get_name(device, name, sizeof name), QVNML_SUCCESS);
    EXPECT_STREQ(name, "QVN TARVO A0");
    // A reading of each GPU's own node, through the single reading and the
    // field values alike.
    qvnml_temper_info_t temper = {};
    qvnml_device_get_temper_info(device, &temper);
    // Gives 45 and 41 for the first two cards, then 52, 53 and 54 for cards 2 to 4. Each value
    // differs, so a reading taken from another GPU's node fails the test.
    int32_t want = card == 0 ? 45 : card == 1 ? 41 : 50 + card;
    EXPECT_EQ(temper.temp_input, want) << "card " << card;
    EXPECT_EQ(field_value(device, QVNML_FI_TEMP_INPUT), want);
    int32_t width = 0;
    qvnml_device_get_curr_pcie_link_width(device, &width);
    EXPECT_EQ(width, card == 0 ? 16 : 8);
  }
  // Index 5 equals the count and is the first one out of range. The call must fail and leave the
  // pointer null.
  qvnml_device_t* past = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_index_all(5, &past), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(past, nullptr);
  EXPECT_EQ(qvnml_device_get_handle_by_index_all(0, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qvnml_device_get_count_all(nullptr), QVNML_ERROR_INVALID_ARGUMENT);
}

// The registry and the start-up events of the first two GPUs are those of
// a machine that has only them; the further GPUs' events follow theirs.
TEST_F(GpuTest, FirstTwoGpusExactlyAsBefore) {
  boot();
  qvnml_init();
  // Copied by value because the second qvnml_init below fills the same global registry again.
  const qvnml_registry_t two = globals;
  std::vector<std::vector<Ev>> two_events;
  for (const char* step : kStartupSteps) two_events.push_back(trace_events_of(step));
  std::vector<Ev> two_discovery = trace_events_of("discover_qvngpu_devices");

  boot(machine_with_gpus(5));
  // Taken after the boot and before qvnml_init, so that the filtered lists below hold events of
  // the second initialisation only.
  size_t from = trace_events().size();
  qvnml_init();
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  EXPECT_EQ(memcmp(&two, &globals, sizeof globals), 0);
  for (size_t i = 0; i < std::size(kStartupSteps); ++i) {
    std::vector<Ev> events = trace_events_of(kStartupSteps[i], from);
    const std::vector<Ev>& before = two_events[i];
    // Strictly more events are required, as the further GPUs add their own. This must stay an
    // ASSERT: the prefix taken next would run past the end of a shorter list.
    ASSERT_GT(events.size(), before.size()) << kStartupSteps[i];
    EXPECT_EQ(std::vector<Ev>(events.begin(), events.begin() + before.size()), before)
        << kStartupSteps[i];
  }
  // Cards 2 to 4: architecture, then bus id, then hwmon path, each in card order.
  std::vector<Ev> names = trace_events_of("get_product_name", from);
  EXPECT_EQ(names.size(), 5u);
  std::vector<Ev> hwmon = trace_events_of("get_product_hwmon_path", from);
  ASSERT_EQ(hwmon.size(), 5u);
  // Starts at card 2 because the prefix comparison above already covers the first two. With one
  // hwmon event for each card, in card order, the card number is also the index.
  for (int card = 2; card < 5; ++card) {
    EXPECT_EQ(hwmon[card].message, "hwmon path name:" + hwmon_path(card));
  }

  std::vector<Ev> discovery = trace_events_of("discover_qvngpu_devices", from);
  std::vector<Ev> paths;
  for (const Ev& ev : discovery) {
    // The first letter is left off on purpose: the messages say "True Card path is" and "further
    // card path is", and this piece matches both spellings.
    if (ev.message.find("ard path is") != std::string::npos) paths.push_back(ev);
  }
  EXPECT_EQ(paths, (std::vector<Ev>{
                       {kSmi, "discover_qvngpu_devices", "True Card path is " + card_path(0)},
                       {kSmi, "discover_qvngpu_devices", "True Card path is " + card_path(1)},
                       {kSmi, "discover_qvngpu_devices", "further card path is " + card_path(2)},
                       {kSmi, "discover_qvngpu_devices", "further card path is " + card_path(3)},
                       {kSmi, "discover_qvngpu_devices", "further card path is " + card_path(4)},
                   }));
  // The closing count event is the same on both machines, because it counts the registry's GPUs
  // and not the further ones.
  EXPECT_EQ(discovery.back(), two_discovery.back());  // "true_count is: 2"
}

TEST_F(GpuTest, MoreThanSixteenGpusKeepTheFirstSixteen) {
  // One GPU above the limit, so 17 - 16 = 1 is the number expected in the message about those left
  // out.
  boot(machine_with_gpus(17));
  size_t from = trace_events().size();
  qvnml_init();
  std::vector<qvnml_device_t*> handles = all_handles();
  ASSERT_EQ(handles.size(), 16u);
  EXPECT_EQ(std::string(handles[15]->card_path), card_path(15));
  std::vector<Ev> discovery = trace_events_of("discover_qvngpu_devices", from);
  // Guards the size() - 2 below, which would wrap round to a huge index if there were fewer than
  // two events.
  ASSERT_GE(discovery.size(), 2u);
  EXPECT_EQ(discovery[discovery.size() - 2],
            (Ev{kSmi, "discover_qvngpu_devices", "more than 16 GPUs: the last 1 left out"}));
  EXPECT_EQ(discovery.back(), (Ev{kSmi, "discover_qvngpu_devices", "true_count is: 2"}));
  // Card 16 is the seventeenth GPU. Being left out, it must be missing from the lookup by bus
  // identifier as well as from the handles.
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(bus_id_of(16).c_str(), &found),
            QVNML_ERROR_NOT_FOUND);
}

// An out-of-band scan that finds GPUs replaces every GPU with its own: here
// three of the five that in-band discovery found are on the bus. The
// further GPUs of in-band discovery go until the next qvnml_init; the
// scan's third GPU takes the first further record, with its snapshot.
TEST_F(GpuTest, OutOfBandScanReplacesEveryGpuWithItsOwn) {
  qvnsim::Scenario scenario = machine_with_gpus(5);
  // Puts card 2 on the simulated bus beside the first two GPUs, with a temperature to be read back
  // out of band further down.
  scenario.pci.add_gpu(bus_id_of(2)).firmware.temperature = 52;
  boot(scenario);
  qvnml_init();
  const std::vector<qvnml_device_t*> handles = all_handles();
  ASSERT_EQ(handles.size(), 5u);

  capture_stdout([] { qvnml_out_of_band_init(); });
  EXPECT_EQ(globals.device_count, 2);
  // Compares addresses: the scan reuses the records that in-band discovery filled, so the old
  // pointers for cards 0 to 2 now name the scan's GPUs.
  EXPECT_EQ(all_handles(), (std::vector<qvnml_device_t*>{handles[0], handles[1], handles[2]}));
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(bus_id_of(4).c_str(), &found),
            QVNML_ERROR_NOT_FOUND);
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(bus_id_of(1).c_str(), &found), QVNML_SUCCESS);
  EXPECT_EQ(found, handles[1]);  // the scan's second GPU
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all(bus_id_of(2).c_str(), &found), QVNML_SUCCESS);
  EXPECT_EQ(found, handles[2]);               // the scan's third GPU
  EXPECT_EQ(handles[2]->card_path[0], '\0');  // nothing of in-band discovery is left in it
  EXPECT_EQ(handles[2]->bus, 5u);
  EXPECT_STREQ(handles[2]->oob_name, "QVN TARVO A0");
  qvnml_temper_info_t temper = {};
  EXPECT_EQ(qvnml_device_get_temp_info_by_out_of_band(handles[2], &temper), 0);
  EXPECT_EQ(temper.temp_input, 52);
  qvnml_field_value_t value = {QVNML_FI_TEMP_INPUT, -9, -9};
  // The pointers to cards 3 and 4 still lead to readable memory, but the library must refuse them
  // as handles while no GPU occupies those records.
  EXPECT_EQ(qvnml_device_get_field_values(handles[4], 1, &value), QVNML_ERROR_INVALID_ARGUMENT);
  uint32_t count = 0;
  EXPECT_EQ(qvnml_device_get_processes(handles[3], &count, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
  // Only cards 3 and 4 are expected to be all zeros, since record 2 now belongs to the scan's
  // third GPU.
  for (int card = 3; card < 5; ++card) {
    const qvnml_device_t zero = {};
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
    EXPECT_EQ(memcmp(handles[card], &zero, sizeof zero), 0) << "card " << card;
  }

  // A fresh in-band discovery brings all five back at the same addresses, so the handles saved at
  // the start work again. The fifth reads 50 + 4 = 54.
  qvnml_init();
  EXPECT_EQ(all_handles(), handles);
  EXPECT_EQ(field_value(handles[4], QVNML_FI_TEMP_INPUT), 54);
}

// A scan that finds no GPU leaves the registry, and so every GPU, as it was.
TEST_F(GpuTest, OutOfBandScanWithoutGpuKeepsEveryGpu) {
  qvnsim::Scenario scenario = machine_with_gpus(5);
  scenario.pci.devices.clear();
  boot(scenario);
  qvnml_init();
  const std::vector<qvnml_device_t*> handles = all_handles();
  ASSERT_EQ(handles.size(), 5u);
  capture_stdout([] { qvnml_out_of_band_init(); });
  EXPECT_EQ(all_handles(), handles);
  EXPECT_EQ(field_value(handles[4], QVNML_FI_TEMP_INPUT), 54);
  EXPECT_EQ(std::string(handles[4]->card_path), card_path(4));
}

// One lookup by text and its expected outcome. The card is looked at only when the status is
// success, so the 0 in the failing rows has no meaning.
struct LookupCase {
  const char* name;
  QVN_ROW_NAMED(LookupCase)
  const char* text;
  qvnml_return_t status;
  int card;  // the GPU found, when found
};

// Mixes in WithParamInterface and not TestWithParam, because GpuTest is already a fixture and
// TestWithParam would bring in a second ::testing::Test base.
class LookupAll : public GpuTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupAll, FindsAnyGpuQuietly) {
  const LookupCase& c = GetParam();
  boot(machine_with_gpus(5));
  qvnml_init();
  std::vector<qvnml_device_t*> handles = all_handles();
  size_t from = trace_events().size();
  // A marker that is never dereferenced. Unlike null, it also reveals a lookup that clears the
  // output pointer on failure.
  qvnml_device_t* found = reinterpret_cast<qvnml_device_t*>(0x1);
  qvnml_return_t rc = QVNML_ERROR_FAILED;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_get_handle_by_pci_bus_id_all(c.text, &found); });
  EXPECT_EQ(rc, c.status);
  if (c.status == QVNML_SUCCESS) {
    EXPECT_EQ(found, handles[c.card]);
  } else {
    EXPECT_EQ(found, reinterpret_cast<qvnml_device_t*>(0x1));  // untouched
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(trace_events_since(from), std::vector<Ev>{});
}

// The rows separate two failures. Well-formed text that matches no GPU gives "not found",
// upper-case digits included, while text of the wrong shape, empty or null gives "invalid
// argument". Bus 07 is card 4, as buses start at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupAll,
    ::testing::Values(LookupCase{"fifth_in_full", "0000:07:00.0", QVNML_SUCCESS, 4},
                      LookupCase{"fifth_without_domain", "07:00.0", QVNML_SUCCESS, 4},
                      LookupCase{"first", "0000:03:00.0", QVNML_SUCCESS, 0},
                      LookupCase{"second_short", "04:00.0", QVNML_SUCCESS, 1},
                      LookupCase{"upper_case_digits", "0000:0A:00.0", QVNML_ERROR_NOT_FOUND, 0},
                      LookupCase{"no_gpu_there", "0000:0b:00.0", QVNML_ERROR_NOT_FOUND, 0},
                      LookupCase{"other_domain", "0001:07:00.0", QVNML_ERROR_NOT_FOUND, 0},
                      LookupCase{"other_function", "07:00.1", QVNML_ERROR_NOT_FOUND, 0},
                      LookupCase{"trailing_line_end", "07:00.0\n", QVNML_ERROR_INVALID_ARGUMENT, 0},
                      LookupCase{"leading_blank", " 07:00.0", QVNML_ERROR_INVALID_ARGUMENT, 0},
                      LookupCase{"hex_prefix", "0x00:07:00.0", QVNML_ERROR_INVALID_ARGUMENT, 0},
                      LookupCase{"bus_only", "07", QVNML_ERROR_INVALID_ARGUMENT, 0},
                      LookupCase{"empty", "", QVNML_ERROR_INVALID_ARGUMENT, 0},
                      LookupCase{"null", nullptr, QVNML_ERROR_INVALID_ARGUMENT, 0}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST_F(GpuTest, LookupAllTakesEitherCaseOfDigits) {
  qvnsim::Scenario scenario = machine_with_gpus(5);
  // Moves the fifth GPU to a location with hex letters in the domain, bus and device, so that the
  // case of each part matters.
  scenario.set(card_path(4) + "/qvn_dbdf", "000a:0b:1c.3");
  boot(scenario);
  qvnml_init();
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all("000A:0B:1C.3", &found), QVNML_SUCCESS);
  EXPECT_EQ(found, all_handles()[4]);
  // Bus, device and function match the fifth GPU, yet it is not found: leaving out the domain
  // means domain 0000, not any domain, and this GPU is in 000a.
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all("0b:1C.3", &found), QVNML_ERROR_NOT_FOUND);
}

// A GPU whose bus identifier did not parse at start-up has no location to
// match, even when the numbers left in its record are zeros.
TEST_F(GpuTest, LookupAllSkipsAGpuWithoutBusId) {
  qvnsim::Scenario scenario = machine_with_gpus(3);
  scenario.remove(card_path(2) + "/qvn_dbdf");
  boot(scenario);
  qvnml_init();
  qvnml_device_t* found = nullptr;
  // Asks for the all-zero location, the one that a record without a parsed identifier could match
  // by accident.
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id_all("00:00.0", &found), QVNML_ERROR_NOT_FOUND);
}

TEST_F(GpuTest, FurtherGpusTakeSettersAndTheQuery) {
  boot(machine_with_gpus(5));
  qvnml_init();
  qvnml_device_t* fifth = all_handles()[4];
  EXPECT_EQ(qvnml_device_set_fan_pwm1(fifth, "3000"), QVNML_SUCCESS);
  EXPECT_EQ(driver().content(hwmon_path(4) + "/pwm1"), "3000\n");
  // The second GPU's node keeps its 2100, which shows that the write reached the fifth GPU's node
  // alone.
  EXPECT_EQ(driver().content(hwmon_path(1) + "/pwm1"), "2100\n");
  qvnml_device_query_t query = {};
  EXPECT_EQ(qvnml_device_query(fifth, &query), 0);
  EXPECT_EQ(query.temp_input, 54);
  EXPECT_EQ(query.minor_number, 4u);
  EXPECT_STREQ(query.bus_id, "0000:07:00.0");
}

TEST_F(GpuTest, ShutdownEndsTheFurtherHandles) {
  boot(machine_with_gpus(5));
  qvnml_init();
  qvnml_device_t* fifth = all_handles()[4];
  qvnml_shutdown();
  // Preset to 9 so that the 0 expected below must have been written by the call. Counting after
  // shutdown succeeds with zero and is not an error.
  uint32_t count = 9;
  EXPECT_EQ(qvnml_device_get_count_all(&count), QVNML_SUCCESS);
  EXPECT_EQ(count, 0u);
  qvnml_field_value_t value = {QVNML_FI_TEMP_INPUT, 0, 0};
  EXPECT_EQ(qvnml_device_get_field_values(fifth, 1, &value), QVNML_ERROR_INVALID_ARGUMENT);
  uint32_t capacity = 0;
  EXPECT_EQ(qvnml_device_get_processes(fifth, &capacity, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
}

// Initialisation again finds the machine as it is now.
TEST_F(GpuTest, InitAgainCountsTheGpusOfNow) {
  boot(machine_with_gpus(5));
  qvnml_init();
  // No shutdown comes in between: qvnml_init itself must drop the GPUs of the earlier machine. The
  // last step, to one GPU, goes below the two that the registry can hold.
  boot(machine_with_gpus(3));
  qvnml_init();
  EXPECT_EQ(all_handles().size(), 3u);
  boot(machine_with_gpus(1));
  qvnml_init();
  EXPECT_EQ(all_handles().size(), 1u);
}

}  // namespace
}  // namespace qvntest
