// Every operation refuses a null handle or pointer before it prints,
// traces or touches anything.
#include <cstring>

#include "gpu_test.h"

namespace qvntest {
namespace {

// One refusal to check: a call with a null or unknown argument and the exact code it must give.
// The call takes a device handle even where it ignores it, so rows with a null handle and rows
// with a null output place fit one shape. The suites below differ just in their rows; the checks
// are the same test body for all of them.
struct NullCall {
  const char* name;
  QVN_ROW_NAMED(NullCall)
  std::function<int32_t(qvnml_device_t* device)> call;  // device is a valid handle
  // QVNML_ERROR_INVALID_ARGUMENT for the in-band operations, -1 for the out-of-band rows at the
  // end of the file.
  int32_t want;
};

class NullArguments : public GpuTest, public ::testing::WithParamInterface<NullCall> {};

// Starts the library first and then notes the registry, the number of trace events and the
// console, which the refused call must leave alone. The order matters: initialisation fills the
// registry, so notes taken before it would charge its work to the call.
TEST_P(NullArguments, RefusedWithoutSideEffects) {
  boot();
  qvnml_init();
  // A plain copy, compared byte by byte after the call, so a change to any byte of the registry
  // shows.
  qvnml_registry_t before = globals;
  size_t events = trace_events().size();
  int32_t rc = 0;
  // The handle passed in is a valid one. A row about a null handle ignores it and passes nullptr
  // itself.
  std::string console = capture_stdout([&] { rc = GetParam().call(handle(0)); });
  EXPECT_EQ(rc, GetParam().want);
  EXPECT_EQ(console, "");
  EXPECT_EQ(trace_events().size(), events);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  EXPECT_EQ(memcmp(&before, &globals, sizeof before), 0);
}

// A null that already has the type int32_t*, so the argument pack of all_refuse carries the
// getters' own parameter type.
int32_t* no_int = nullptr;

// QVNML_ERROR_INVALID_ARGUMENT when every one of the calls gives it.
template <typename Fn, typename... Args>
int32_t all_refuse(std::initializer_list<Fn> operations, Args... args) {
  // Stops at the first operation with another answer, so the ones after it are not called in that
  // run. An empty list would give the refusal code without a single call.
  for (Fn operation : operations) {
    // -100 stands for any other answer. The failing row then shows -100, and neither the operation
    // nor the code it gave.
    if (operation(args...) != QVNML_ERROR_INVALID_ARGUMENT) return -100;
  }
  return QVNML_ERROR_INVALID_ARGUMENT;
}

using NumberGetter = qvnml_return_t (*)(qvnml_device_t*, int32_t*);
using TextGetter = qvnml_return_t (*)(qvnml_device_t*, char*);
using Setter = qvnml_return_t (*)(qvnml_device_t*, const char*);

const std::initializer_list<NumberGetter> kLinkGetters = {
    qvnml_device_get_pcie_speed,
    qvnml_device_get_curr_pcie_link_width,
    qvnml_device_get_pcie_link_max_speed,
    qvnml_device_get_max_pcie_link_width,
    qvnml_device_get_curr_pcie_link_generation,
    qvnml_device_get_max_pcie_link_generation};
const std::initializer_list<NumberGetter> kNumberGetters = {
    qvnml_device_get_fan_speed, qvnml_device_get_fan_pwm,    qvnml_device_get_pwm_min,
    qvnml_device_get_pwm_max,   qvnml_device_get_gddr_count, qvnml_device_get_num_gpu_cores};
// These write text through a plain char* and take no size. The null-handle row therefore lends
// them a real 64-byte buffer, and the null-buffer row a valid handle.
const std::initializer_list<TextGetter> kTextGetters = {
    qvnml_device_get_vbios_version,   qvnml_device_get_serial,
    qvnml_device_get_product_name,    qvnml_device_get_fw_ver,
    qvnml_device_get_pcie_throughput, qvnml_device_get_primary_id,
    qvnml_device_get_primary_core_id, qvnml_device_get_asci_type,
    qvnml_device_get_pcie_mmbar_type, qvnml_device_get_pcie_err_corr,
    qvnml_device_get_pcie_err_fatal,  qvnml_device_get_pcie_err_nonfatal};
// The setters take their value as text, so the text can be null as well as the handle. The
// temperature settings take a record instead and have rows of their own.
const std::initializer_list<Setter> kSetters = {
    qvnml_device_set_gfx_clock, qvnml_device_set_power_warn, qvnml_device_set_power_volt,
    qvnml_device_set_fan_pwm1};

constexpr auto kInvalid = QVNML_ERROR_INVALID_ARGUMENT;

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
        NullCall{"link_getters_handle",
                 [](qvnml_device_t*) {
                   int32_t v;
                   return all_refuse(kLinkGetters, static_cast<qvnml_device_t*>(nullptr), &v);
                 },
                 kInvalid},
        NullCall{"link_getters_place",
                 [](qvnml_device_t* d) { return all_refuse(kLinkGetters, d, no_int); }, kInvalid}),
    [](const ::testing::TestParamInfo<NullCall>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Readings, NullArguments,
    ::testing::Values(
        // Even for a type that would print its own complaint.
        NullCall{"clock_info_handle",
                 [](qvnml_device_t*) {
                   qvnml_clock_info_t clock;
                   // Type 9 lies past the clock codes 0 to 4. An unknown type prints "invalid clk
                   // type" when the pointers are good, so the empty console that the test body
                   // demands shows that the null check comes first.
                   return qvnml_device_get_clock_info(nullptr, &clock, 9);
                 },
                 kInvalid},
        NullCall{"clock_info_record",
                 [](qvnml_device_t* d) { return qvnml_device_get_clock_info(d, nullptr, 9); },
                 kInvalid},
        NullCall{"number_getters_handle",
                 [](qvnml_device_t*) {
                   int32_t v;
                   return all_refuse(kNumberGetters, static_cast<qvnml_device_t*>(nullptr), &v);
                 },
                 kInvalid},
        NullCall{"number_getters_place",
                 [](qvnml_device_t* d) { return all_refuse(kNumberGetters, d, no_int); }, kInvalid},
        NullCall{"min_max_fan_handle",
                 [](qvnml_device_t*) {
                   int32_t min, max;
                   return qvnml_device_get_min_max_fan_speed(nullptr, &min, &max);
                 },
                 kInvalid},
        NullCall{"min_max_fan_min",
                 [](qvnml_device_t* d) {
                   // The two output places get a row each, with the other one real. A check of min
                   // alone or of max alone would fail one of the two rows.
                   int32_t max;
                   return qvnml_device_get_min_max_fan_speed(d, nullptr, &max);
                 },
                 kInvalid},
        NullCall{"min_max_fan_max",
                 [](qvnml_device_t* d) {
                   int32_t min;
                   return qvnml_device_get_min_max_fan_speed(d, &min, nullptr);
                 },
                 kInvalid},
        NullCall{"uuid_handle", [](qvnml_device_t*) { return qvnml_device_get_uuid(nullptr); },
                 kInvalid},
        NullCall{"text_getters_handle",
                 [](qvnml_device_t*) {
                   char text[64];
                   return all_refuse(kTextGetters, static_cast<qvnml_device_t*>(nullptr), text);
                 },
                 kInvalid},
        NullCall{"text_getters_buffer",
                 [](qvnml_device_t* d) {
                   return all_refuse(kTextGetters, d, static_cast<char*>(nullptr));
                 },
                 kInvalid},
        NullCall{"pcie_err_count_handle",
                 [](qvnml_device_t*) {
                   uint64_t count;
                   return qvnml_device_get_pcie_err_count(nullptr, QVNML_PCIE_ERR_FATAL, &count);
                 },
                 kInvalid},
        NullCall{"pcie_err_count_place",
                 [](qvnml_device_t* d) {
                   return qvnml_device_get_pcie_err_count(d, QVNML_PCIE_ERR_FATAL, nullptr);
                 },
                 kInvalid},
        NullCall{"pcie_err_count_unknown_type",
                 [](qvnml_device_t* d) {
                   uint64_t count;
                   // No pointer is null here: the type code 3 itself has to be refused, with the
                   // same code as a null place.
                   return qvnml_device_get_pcie_err_count(d, static_cast<qvnml_pcie_err_type_t>(3),
                                                          &count);
                 },
                 kInvalid}),
    [](const ::testing::TestParamInfo<NullCall>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Settings, NullArguments,
    ::testing::Values(NullCall{"setters_handle",
                               [](qvnml_device_t*) {
                                 return all_refuse(kSetters, static_cast<qvnml_device_t*>(nullptr),
                                                   "800");
                               },
                               kInvalid},
                      NullCall{"setters_text",
                               [](qvnml_device_t* d) {
                                 return all_refuse(kSetters, d, static_cast<const char*>(nullptr));
                               },
                               kInvalid},
                      NullCall{"temper_set_handle",
                               [](qvnml_device_t*) {
                                 qvnml_temper_set_t set = {"1", "12", "80", "90"};
                                 return qvnml_device_set_temper_info(nullptr, &set, 9);
                               },
                               kInvalid},
                      NullCall{"temper_set_record",
                               [](qvnml_device_t* d) {
                                 return qvnml_device_set_temper_info(d, nullptr, 9);
                               },
                               kInvalid}),
    [](const ::testing::TestParamInfo<NullCall>& info) { return std::string(info.param.name); });

// The two refusals of an operation that fills one place of the caller's:
// a null handle, and a null place.
template <typename T>
void add_place_rows(std::vector<NullCall>& rows, const char* handle_row, const char* place_row,
                    qvnml_return_t (*operation)(qvnml_device_t*, T*)) {
  // The operation is captured by value because the row outlives this call: it is run when the
  // tests run, long after the parameter is gone.
  rows.push_back({handle_row,
                  [operation](qvnml_device_t*) {
                    // T is deduced from the operation's signature, so a number and a record both
                    // work without being named in the call.
                    T place{};
                    return operation(nullptr, &place);
                  },
                  kInvalid});
  rows.push_back(
      {place_row, [operation](qvnml_device_t* d) { return operation(d, nullptr); }, kInvalid});
}

// Every operation of the shape (handle, place).
std::vector<NullCall> place_rows() {
  // Each call below adds two rows, so the eleven operations give 22 tests.
  std::vector<NullCall> rows;
  add_place_rows(rows, "pci_info_handle", "pci_info_record", qvnml_device_get_pci_info);
  add_place_rows(rows, "minor_handle", "minor_place", qvnml_device_get_minor_number);
  add_place_rows(rows, "clock_handle", "clock_record", qvnml_device_get_clock);
  add_place_rows(rows, "temper_info_handle", "temper_info_record", qvnml_device_get_temper_info);
  add_place_rows(rows, "power_info_handle", "power_info_record", qvnml_device_get_power_info);
  add_place_rows(rows, "display_status_handle", "display_status_place",
                 qvnml_device_get_display_status);
  add_place_rows(rows, "pcie_event_handle", "pcie_event_record", qvnml_device_get_pcie_event);
  add_place_rows(rows, "util_handle", "util_record", qvnml_device_get_util_info);
  add_place_rows(rows, "mem_handle", "mem_record", qvnml_device_get_mem_info);
  add_place_rows(rows, "version_handle", "version_record", qvnml_device_get_driver_version);
  add_place_rows(rows, "query_handle", "query_record", qvnml_device_query);
  return rows;
}

// ValuesIn copies the rows, so the vector that place_rows returns need not outlive this statement.
INSTANTIATE_TEST_SUITE_P(Places, NullArguments, ::testing::ValuesIn(place_rows()),
                         [](const ::testing::TestParamInfo<NullCall>& info) {
                           return std::string(info.param.name);
                         });

// The out-of-band operations give plain values: -1 for a null argument, and
// for a record that no PCI scan has given a device (in-band initialisation
// leaves pci_dev empty). The caller's value or record stays as it was.
template <typename T>
int32_t untouched(T* place, const std::function<int32_t(T*)>& call) {
  T before{};
  memset(&before, 0x5a, sizeof before);
  memcpy(place, &before, sizeof before);  // padding too: an assignment need not copy it
  int32_t rc = call(place);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte, padding too, is the point
  return memcmp(&before, place, sizeof before) == 0 ? rc : -100;
}

// The refusals of a live reading: null handle, null place, no PCI device.
template <typename T>
void add_reading_rows(std::vector<NullCall>& rows, const char* const (&names)[3],
                      int32_t (*read)(qvnml_device_t*, T*)) {
  rows.push_back({names[0],
                  [read](qvnml_device_t*) {
                    T value{};
                    return untouched<T>(&value, [&](T* p) { return read(nullptr, p); });
                  },
                  -1});
  rows.push_back({names[1], [read](qvnml_device_t* d) { return read(d, nullptr); }, -1});
  rows.push_back({names[2],
                  [read](qvnml_device_t* d) {
                    T value{};
                    return untouched<T>(&value, [&](T* p) { return read(d, p); });
                  },
                  -1});
}

// Five rows written out for the operations that fit no helper, then three for each of the three
// live readings: 14 in all.
std::vector<NullCall> out_of_band_rows() {
  std::vector<NullCall> rows = {
      {"scan_slot", [](qvnml_device_t*) { return is_qvngpu_driver_loaded(nullptr); }, -1},
      {"snapshot_device", [](qvnml_device_t*) { return qvnml_pci_out_of_band_manager(0, nullptr); },
       -1},
      {"frequency_text", [](qvnml_device_t*) { return convert_freq_str2_int(nullptr); }, -1},
      {"query_handle",
       [](qvnml_device_t*) {
         qvnml_device_query_t q;
         return untouched<qvnml_device_query_t>(&q, [](qvnml_device_query_t* p) {
           return qvnml_device_query_by_out_of_band(nullptr, p);
         });
       },
       -1},
      {"query_record",
       [](qvnml_device_t* d) { return qvnml_device_query_by_out_of_band(d, nullptr); }, -1}};
  // These are named arrays because add_reading_rows takes a reference to an array of exactly three
  // names. A list of two or four would not compile.
  static const char* const kVoltage[] = {"voltage_handle", "voltage_place",
                                         "voltage_without_pci_device"};
  static const char* const kTemperature[] = {"temperature_handle", "temperature_record",
                                             "temperature_without_pci_device"};
  static const char* const kFan[] = {"fan_handle", "fan_place", "fan_without_pci_device"};
  add_reading_rows(rows, kVoltage, qvnml_device_get_power_info_by_out_of_band);
  add_reading_rows(rows, kTemperature, qvnml_device_get_temp_info_by_out_of_band);
  add_reading_rows(rows, kFan, qvnml_device_get_fan_speed_by_out_of_band);
  return rows;
}

// These rows go through the same body as the in-band ones, so the -1 answers too must come without
// console output, trace events or a change to the registry.
INSTANTIATE_TEST_SUITE_P(OutOfBand, NullArguments, ::testing::ValuesIn(out_of_band_rows()),
                         [](const ::testing::TestParamInfo<NullCall>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvntest
