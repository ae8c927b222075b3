// Field values: every number of a GPU in one call, each with its own
// status, read live, quietly and once per file.
#include <cstring>
#include <thread>

#include "gpu_test.h"

namespace qvntest {
namespace {

// The status file is a single one for the whole driver, while the dumps have a directory for each
// GPU. The tests below therefore expect utilisation to answer for GPU 0 and to be unsupported on
// GPU 1, and memory to answer for both.
const std::string kStatus = "/sys/kernel/debug/qvngpu/status";
const std::string kDump0 = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";
const std::string kDump1 = "/sys/kernel/debug/qvngpu/gpu01/debug_dump";

// Every field's number; `count` entries asking for fields 0 to count - 1.
std::vector<qvnml_field_value_t> ask(uint32_t count = QVNML_FI_COUNT) {
  // Entry f asks for field f, so the answer for a field is found at values[field]; several tests
  // index the result that way. Both results start at -9, which tells an entry the library left
  // alone from one it answered, since a field that fails must come back with the value 0.
  std::vector<qvnml_field_value_t> values(count);
  for (uint32_t f = 0; f < count; ++f) values[f] = {f, -9, -9};
  return values;
}

// The call itself is expected to succeed whatever becomes of the field: a field's failure is told
// by the status in its entry, which the caller checks.
qvnml_field_value_t one(qvnml_device_t* device, uint32_t field) {
  qvnml_field_value_t value = {field, -9, -9};
  EXPECT_EQ(qvnml_device_get_field_values(device, 1, &value), QVNML_SUCCESS);
  return value;
}

// Builds the text of the status file, one "label: N%" line for each figure. The spelling of the
// labels matters: a row below writes "Utilization" instead and expects the field to fail.
std::string utilisation_text(int gpu, int tdm, int geom, int d3, int cdm) {
  return "Driver Status:   OK\nGPU Utilisation: " + std::to_string(gpu) +
         "%\nTDM Utilisation: " + std::to_string(tdm) +
         "%\nGEOM Utilisation: " + std::to_string(geom) +
         "%\n3D Utilisation: " + std::to_string(d3) + "%\nCDM Utilisation: " + std::to_string(cdm) +
         "%\n";
}

// The sizes are strings, not numbers, so that a row can put in an empty figure or one too large
// for 64 bits. The GPU_LOCAL line feeds the fb fields and the SYSMEM line the sys fields; a used
// figure has no text of its own and is total less free.
std::string dump_text(const std::string& fb_free, const std::string& fb_total,
                      const std::string& sys_free, const std::string& sys_total) {
  return "------[ Driver Info ]------\nUM info: 1.17@6210866\nKM info: 1.18@6311021\n"
         "------[ Physical Heaps ]------\nGPU_LOCAL heap id: 0, Free Size: " +
         fb_free + ", Total Size: " + fb_total +
         ", Imported: 0\nSYSMEM heap id: 1, Free Size: " + sys_free + ", Total Size: " + sys_total +
         ", Imported: 0\n";
}

// The total comes last, after counters that do not add up to it: RxErr is 7 while a row's total is
// 12. Code that took the first number or summed the lines would give a wrong answer and be caught.
std::string aer_text(const std::string& key, const std::string& total) {
  return "RxErr 7\nBadTLP 0\n" + key + " " + total + "\n";
}

// A field and the number it must read. The field doubles as the index into the array that ask()
// makes, so lists of these may stand in any order.
struct Expected {
  qvnml_field_t field;
  int64_t value;
};

// The hwmon nodes of fields 0 on, in field order, as the driver model
// names them.
const char* const kHwmonFieldNodes[] = {
    "temp1_input",      "temp1_highest",     "temp1_min",
    "temp1_max",        "temp1_crit",        "temp1_ctrl_mode",
    "qvn_gddr_temp",    "in0_input",         "curr1_input",
    "power1_average",   "power1_cap",        "fan1_input",
    "fan1_min",         "fan1_max",          "pwm1",
    "pwm1_min",         "pwm1_max",          "qvn_gddr_phys_freq_mhz",
    "qvn_gfx_freq_mhz", "qvn_acpu_freq_mhz", "qvn_cmcu_freq_mhz",
    "qvn_ndf_freq_mhz"};

// Each field of card0 a value of its own, in the driver's forms.
qvnsim::Scenario distinct_machine(std::vector<Expected>* out_expected) {
  // Fills in the machine and the list of expected numbers side by side; a node changed here needs
  // its entry in the list changed too. The caller's vector is added to, not cleared.
  qvnsim::Scenario s = qvnsim::Scenario::default_machine();
  for (uint32_t f = 0; f < std::size(kHwmonFieldNodes); ++f) {
    // Above 32 bits, so that a value cut to 32 bits shows.
    int64_t value = 5000000000 + f;
    s.set(kHwmon0 + "/" + kHwmonFieldNodes[f], std::to_string(value));
    // The position in kHwmonFieldNodes is used as the field's number, so that array must keep the
    // order of the field enum. At f = 9, for example, power1_average holds 5000000009 and field 9
    // must return it.
    out_expected->push_back({static_cast<qvnml_field_t>(f), value});
  }
  // Each link speed file answers two fields: the speed in tenths of GT/s and the generation. Here
  // 2.5 GT/s gives 25 and generation 1, and 32.0 GT/s gives 320 and generation 5.
  s.set(kCard0 + "/device/current_link_speed", "2.5 GT/s PCIe");
  s.set(kCard0 + "/device/max_link_speed", "32.0 GT/s PCIe");
  s.set(kCard0 + "/device/current_link_width", "4");
  s.set(kCard0 + "/device/max_link_width", "8");
  s.set_raw(kCard0 + "/device/aer_dev_correctable", aer_text("TOTAL_ERR_COR", "1028"));
  s.set_raw(kCard0 + "/device/aer_dev_fatal", aer_text("TOTAL_ERR_FATAL", "1029"));
  // Above 32 bits like the hwmon values, so a counter kept in 32 bits would not come back whole.
  s.set_raw(kCard0 + "/device/aer_dev_nonfatal", aer_text("TOTAL_ERR_NONFATAL", "5000000030"));
  s.set(kHwmon0 + "/qvn_pcie_event", "1031");
  // The node holds a code, not the number of cores: 123 must be answered with 4, and in the status
  // rows 0 gives 1 while 13 is refused.
  s.set(kHwmon0 + "/qvn_gpu_core", "123");
  s.set(kHwmon0 + "/qvn_gddr_count", "1033");
  s.set(kHwmon0 + "/power1_cap_max", "5000000046");
  // One connected connector out of two is enough for the display field to be 1.
  s.set(kCard0 + "/card0-HDMI-A-1/status", "connected");
  s.set(kCard0 + "/card0-DP-1/status", "disconnected");
  s.set_raw(kStatus, utilisation_text(35, 36, 37, 38, 39));
  // The four sizes differ so that no figure can stand in for another. Used memory follows from
  // them: 10041 - 1040 = 9001 for the fb fields and 20044 - 1043 = 19001 for the sys fields.
  s.set_raw(kDump0, dump_text("1040", "10041", "1043", "20044"));
  // Where the file's form leaves room, a value ends in the position of its entry in the full list,
  // which makes a mix-up easy to trace. With the 22 hwmon fields in front, the correctable AER
  // total is entry 28 and reads 1028, and free fb memory is entry 40 and reads 1040.
  const std::vector<Expected> rest = {{QVNML_FI_PCIE_SPEED_CURRENT, 25},
                                      {QVNML_FI_PCIE_SPEED_MAX, 320},
                                      {QVNML_FI_PCIE_WIDTH_CURRENT, 4},
                                      {QVNML_FI_PCIE_WIDTH_MAX, 8},
                                      {QVNML_FI_PCIE_GEN_CURRENT, 1},
                                      {QVNML_FI_PCIE_GEN_MAX, 5},
                                      {QVNML_FI_PCIE_AER_CORRECTABLE, 1028},
                                      {QVNML_FI_PCIE_AER_FATAL, 1029},
                                      {QVNML_FI_PCIE_AER_NONFATAL, 5000000030},
                                      {QVNML_FI_PCIE_EVENT, 1031},
                                      {QVNML_FI_GPU_CORES, 4},
                                      {QVNML_FI_GDDR_COUNT, 1033},
                                      {QVNML_FI_DISPLAY_CONNECTED, 1},
                                      {QVNML_FI_UTIL_GPU, 35},
                                      {QVNML_FI_UTIL_TDM, 36},
                                      {QVNML_FI_UTIL_GEOM, 37},
                                      {QVNML_FI_UTIL_3D, 38},
                                      {QVNML_FI_UTIL_CDM, 39},
                                      {QVNML_FI_MEM_FB_FREE, 1040},
                                      {QVNML_FI_MEM_FB_TOTAL, 10041},
                                      {QVNML_FI_MEM_FB_USED, 9001},
                                      {QVNML_FI_MEM_SYS_FREE, 1043},
                                      {QVNML_FI_MEM_SYS_TOTAL, 20044},
                                      {QVNML_FI_MEM_SYS_USED, 19001},
                                      {QVNML_FI_POWER_CAP_MAX, 5000000046}};
  out_expected->insert(out_expected->end(), rest.begin(), rest.end());
  return s;
}

// Gives the fields values of their own and asks for them all in one call, so that a field wired to
// the wrong node or the wrong line of a file shows up as another field's number.
TEST_F(GpuTest, EveryFieldFromItsOwnNode) {
  std::vector<Expected> expected;
  boot(distinct_machine(&expected));
  qvnml_init();
  // The 22 hwmon nodes and the 25 further entries must add up to QVNML_FI_COUNT. A field added to
  // the library without an expected value here stops the test at this point.
  ASSERT_EQ(expected.size(), static_cast<size_t>(QVNML_FI_COUNT));
  std::vector<qvnml_field_value_t> values = ask();
  ASSERT_EQ(qvnml_device_get_field_values(handle(0), QVNML_FI_COUNT, values.data()), QVNML_SUCCESS);
  for (const Expected& want : expected) {
    const qvnml_field_value_t& got = values[want.field];
    EXPECT_EQ(got.field, static_cast<uint32_t>(want.field));
    EXPECT_EQ(got.status, QVNML_SUCCESS) << "field " << want.field;
    EXPECT_EQ(got.value, want.value) << "field " << want.field;
  }
}

// The numbers that the single readings give for a GPU's sysfs fields, by
// field (link speeds in tenths, as the field values give them).
std::vector<Expected> single_readings(qvnml_device_t* device) {
  // The return codes of the single readings are not looked at here. A reading that failed shows in
  // the comparison instead, when the number left in its variable differs from the field's value.
  qvnml_temper_info_t temper = {};
  qvnml_device_get_temper_info(device, &temper);
  qvnml_power_info_t power = {};
  qvnml_device_get_power_info(device, &power);
  int32_t speed = 0, min = 0, max = 0, pwm = 0, pwm_min = 0, pwm_max = 0;
  qvnml_device_get_fan_speed(device, &speed);
  qvnml_device_get_min_max_fan_speed(device, &min, &max);
  qvnml_device_get_fan_pwm(device, &pwm);
  qvnml_device_get_pwm_min(device, &pwm_min);
  qvnml_device_get_pwm_max(device, &pwm_max);
  qvnml_clock_info_t clock = {};
  qvnml_device_get_clock(device, &clock);
  int32_t link_speed = 0, link_max = 0, width = 0, width_max = 0, gen = 0, gen_max = 0;
  qvnml_device_get_pcie_speed(device, &link_speed);
  qvnml_device_get_pcie_link_max_speed(device, &link_max);
  qvnml_device_get_curr_pcie_link_width(device, &width);
  qvnml_device_get_max_pcie_link_width(device, &width_max);
  qvnml_device_get_curr_pcie_link_generation(device, &gen);
  qvnml_device_get_max_pcie_link_generation(device, &gen_max);
  // These start at 99, and cores, gddr and connected below at -1 and 9, because 0 may be a real
  // reading: a call that wrote nothing would otherwise pass for one that read 0.
  uint64_t aer[3] = {99, 99, 99};
  // The error types 0, 1 and 2 are taken as correctable, fatal and nonfatal, the order in which
  // the table below reads aer[].
  for (int type = 0; type < 3; ++type) {
    qvnml_device_get_pcie_err_count(device, static_cast<qvnml_pcie_err_type_t>(type), &aer[type]);
  }
  qvnml_pcie_event_t event = {};
  qvnml_device_get_pcie_event(device, &event);
  int32_t cores = -1, gddr = -1;
  qvnml_device_get_num_gpu_cores(device, &cores);
  qvnml_device_get_gddr_count(device, &gddr);
  uint32_t connected = 9;
  qvnml_device_get_display_status(device, &connected);
  // Only the fields listed here are compared; power1_cap and power1_cap_max are not among them.
  // The single readings give link speeds as whole GT/s, so 16 becomes 160. That works for rates
  // without a fraction, as on the default machine; 2.5 could not come back as 25 this way.
  return {{QVNML_FI_TEMP_INPUT, temper.temp_input},
          {QVNML_FI_TEMP_HIGHEST, temper.temp_highest},
          {QVNML_FI_TEMP_MIN, temper.temp_min},
          {QVNML_FI_TEMP_MAX, temper.temp_max},
          {QVNML_FI_TEMP_CRIT, temper.temp_crit},
          {QVNML_FI_TEMP_CTRL_MODE, temper.temp_ctrl_mode},
          {QVNML_FI_TEMP_GDDR, temper.gddr_temp},
          {QVNML_FI_VOLTAGE, power.voltage},
          {QVNML_FI_CURRENT, power.current},
          {QVNML_FI_POWER_AVERAGE, power.power},
          {QVNML_FI_FAN_SPEED, speed},
          {QVNML_FI_FAN_MIN, min},
          {QVNML_FI_FAN_MAX, max},
          {QVNML_FI_FAN_PWM, pwm},
          {QVNML_FI_FAN_PWM_MIN, pwm_min},
          {QVNML_FI_FAN_PWM_MAX, pwm_max},
          {QVNML_FI_CLOCK_GDDR_PHYS, clock.gddr_phys_freq},
          {QVNML_FI_CLOCK_GFX, clock.gfx_freq},
          {QVNML_FI_CLOCK_ACPU, clock.acpu_freq},
          {QVNML_FI_CLOCK_CMCU, clock.cmcu_freq},
          {QVNML_FI_CLOCK_NDF, clock.ndf_freq},
          {QVNML_FI_PCIE_SPEED_CURRENT, 10 * link_speed},  // "16.0 GT/s", "8.0 GT/s"
          {QVNML_FI_PCIE_SPEED_MAX, 10 * link_max},
          {QVNML_FI_PCIE_WIDTH_CURRENT, width},
          {QVNML_FI_PCIE_WIDTH_MAX, width_max},
          {QVNML_FI_PCIE_GEN_CURRENT, gen},
          {QVNML_FI_PCIE_GEN_MAX, gen_max},
          {QVNML_FI_PCIE_AER_CORRECTABLE, static_cast<int64_t>(aer[0])},
          {QVNML_FI_PCIE_AER_FATAL, static_cast<int64_t>(aer[1])},
          {QVNML_FI_PCIE_AER_NONFATAL, static_cast<int64_t>(aer[2])},
          {QVNML_FI_PCIE_EVENT, event.pcie_event},
          {QVNML_FI_GPU_CORES, cores},
          {QVNML_FI_GDDR_COUNT, gddr},
          {QVNML_FI_DISPLAY_CONNECTED, connected}};
}

// The numbers that the utilisation and memory readings give, by field.
std::vector<Expected> debugfs_readings(qvnml_device_t* device) {
  // Unlike the sysfs readings, these calls must succeed, so this is for a GPU whose debugfs files
  // are present and readable. The caller uses it for GPU 0 only, as GPU 1 has no utilisation.
  qvnml_util_info_t util = {};
  EXPECT_EQ(qvnml_device_get_util_info(device, &util), QVNML_SUCCESS);
  qvnml_mem_info_t mem = {};
  EXPECT_EQ(qvnml_device_get_mem_info(device, &mem), QVNML_SUCCESS);
  return {{QVNML_FI_UTIL_GPU, util.util_gpu},    {QVNML_FI_UTIL_TDM, util.util_tdm},
          {QVNML_FI_UTIL_GEOM, util.util_geom},  {QVNML_FI_UTIL_3D, util.util_3d},
          {QVNML_FI_UTIL_CDM, util.util_cdm},    {QVNML_FI_MEM_FB_FREE, mem.fb_free},
          {QVNML_FI_MEM_FB_TOTAL, mem.fb_total}, {QVNML_FI_MEM_FB_USED, mem.fb_used},
          {QVNML_FI_MEM_SYS_FREE, mem.sys_free}, {QVNML_FI_MEM_SYS_TOTAL, mem.sys_total},
          {QVNML_FI_MEM_SYS_USED, mem.sys_used}};
}

// The same numbers as the single readings give, on both GPUs (the debugfs
// ones on the GPU of minor number 0, whose files they read).
TEST_F(GpuTest, FieldsAgreeWithTheSingleReadings) {
  // The default machine is used rather than distinct_machine(), whose values above 32 bits and
  // fractional link speed would not fit the int32_t variables of the single readings.
  boot();
  qvnml_init();
  for (uint32_t gpu = 0; gpu < 2; ++gpu) {
    qvnml_device_t* device = handle(gpu);
    std::vector<qvnml_field_value_t> v = ask();
    ASSERT_EQ(qvnml_device_get_field_values(device, QVNML_FI_COUNT, v.data()), QVNML_SUCCESS);
    std::vector<Expected> readings = single_readings(device);
    if (gpu == 0) {
      std::vector<Expected> debugfs = debugfs_readings(device);
      readings.insert(readings.end(), debugfs.begin(), debugfs.end());
    }
    for (const Expected& want : readings) {
      EXPECT_EQ(v[want.field].status, QVNML_SUCCESS) << "gpu " << gpu << " field " << want.field;
      EXPECT_EQ(v[want.field].value, want.value) << "gpu " << gpu << " field " << want.field;
    }
  }
}

// ---- statuses ----

struct StatusCase {
  // Becomes the last part of the test's name, so it has to be unique among the rows and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  QVN_ROW_NAMED(StatusCase)
  qvnml_field_t field;
  // Applied to a fresh default machine before it is booted, so a row states only what differs from
  // that machine.
  std::function<void(qvnsim::Scenario&)> change;
  qvnml_return_t as_root;
  // Not used when as_root is a failure: the test then demands 0, whatever stands here.
  int64_t value;  // as root, when QVNML_SUCCESS
  // Compared by status alone; the value is not checked for the unprivileged caller when the field
  // succeeds.
  qvnml_return_t unprivileged;
};

class FieldStatus : public GpuTest, public ::testing::WithParamInterface<StatusCase> {};

// Boots the row's machine, reads the field as root in this process, then reads it again through
// the same handle in a child without privileges. The two statuses are separate columns because
// file permissions can make them differ.
TEST_P(FieldStatus, AsRootAndAsAnUnprivilegedUser) {
  const StatusCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  c.change(scenario);
  boot(scenario);
  qvnml_init();
  qvnml_device_t* gpu = handle(0);
  qvnml_field_value_t root = one(gpu, c.field);
  EXPECT_EQ(root.status, c.as_root);
  // A failed field must have its value set to 0. The -9 that one() puts in would show an entry
  // whose status was written but whose value was forgotten.
  EXPECT_EQ(root.value, c.as_root == QVNML_SUCCESS ? c.value : 0);
  if (qvnsim::in_user_namespace()) return;  // no second user to be
  const qvnml_field_t field = c.field;
  ChildOutcome child = as_unprivileged([gpu, field] {
    qvnml_field_value_t value = {field, -9, -9};
    qvnml_device_get_field_values(gpu, 1, &value);
    // The child hands back one integer, so two checks are folded into it. The status is returned
    // if the field succeeded or its value is 0; a failure that left the value at -9 returns -100,
    // which matches none of the expected statuses.
    return value.status == QVNML_SUCCESS || value.value == 0 ? value.status : -100;
  });
  EXPECT_EQ(child.result, c.unprivileged);
  EXPECT_EQ(child.out, "");
}

using S = qvnsim::Scenario;
const std::string kTemp = kHwmon0 + "/temp1_input";
const std::string kSpeed = kCard0 + "/device/current_link_speed";
const std::string kCorrectable = kCard0 + "/device/aer_dev_correctable";

// A row of the temperature field, whose node every user may read unless a
// row says otherwise: the same status either way.
StatusCase temp(const char* name, std::function<void(S&)> change, qvnml_return_t root,
                int64_t value = 0, std::optional<qvnml_return_t> unprivileged = std::nullopt) {
  // Only the "root_only" row gives the last argument. Its node has mode 0400, and an unprivileged
  // reader of such a sysfs node gets QVNML_ERROR_FAILED, not the QVNML_ERROR_NO_PERMISSION of the
  // debugfs fields.
  return {name, QVNML_FI_TEMP_INPUT, std::move(change), root, value, unprivileged.value_or(root)};
}

// A row of a debugfs field, which only root may read: an unprivileged
// caller gets QVNML_ERROR_NO_PERMISSION whatever the file holds.
StatusCase root_only(const char* name, qvnml_field_t field, std::function<void(S&)> change,
                     qvnml_return_t root, int64_t value = 0) {
  // This holds for a missing file too: "utilisation_missing" is QVNML_ERROR_NOT_SUPPORTED for root
  // and still QVNML_ERROR_NO_PERMISSION for others. The memory rows also show that figures fail
  // one by one: with a free size of 99999999999999999999, used memory fails because it needs both
  // sizes, while the total beside it still reads 5.
  return {name, field, std::move(change), root, value, QVNML_ERROR_NO_PERMISSION};
}

StatusCase temp_text(const char* name, const std::string& text, qvnml_return_t status,
                     int64_t value = 0) {
  // The lambda keeps its own copy of the text because it runs later, in the test body, when the
  // string passed in is gone. set_raw leaves the line end to the row, which "without_line_end"
  // depends on.
  return temp(
      name, [text](S& s) { s.set_raw(kTemp, text); }, status, value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldStatus,
    ::testing::Values(
        temp(
            "present", [](S&) {}, QVNML_SUCCESS, 45),
        temp(
            "missing", [](S& s) { s.remove(kTemp); }, QVNML_ERROR_NOT_SUPPORTED),
        temp(
            "no_hwmon_directory", [](S& s) { s.remove(kCard0 + "/device/hwmon"); },
            QVNML_ERROR_NOT_SUPPORTED),
        temp(
            "unreadable", [](S& s) { s.at(kTemp).read_errno = EIO; }, QVNML_ERROR_FAILED),
        temp(
            "unopenable", [](S& s) { s.at(kTemp).open_errno = EIO; }, QVNML_ERROR_FAILED),
        temp(
            "root_only", [](S& s) { s.at(kTemp).mode = 0400; }, QVNML_SUCCESS, 45,
            QVNML_ERROR_FAILED),
        temp_text("not_a_number", "N/A\n", QVNML_ERROR_FAILED),
        temp_text("empty", "\n", QVNML_ERROR_FAILED),
        temp_text("blanks_sign_and_unit", "  -5 C\n", QVNML_SUCCESS, -5),
        temp_text("without_line_end", "1500", QVNML_SUCCESS, 1500),
        temp_text("largest", "9223372036854775807\n", QVNML_SUCCESS, INT64_MAX),
        temp_text("overflow", "9223372036854775808\n", QVNML_ERROR_FAILED),
        temp_text("smallest", "-9223372036854775808\n", QVNML_SUCCESS, INT64_MIN),
        temp_text("underflow", "-9223372036854775809\n", QVNML_ERROR_FAILED),
        StatusCase{"power_cap_max_missing", QVNML_FI_POWER_CAP_MAX,
                   [](S& s) { s.remove(kHwmon0 + "/power1_cap_max"); }, QVNML_ERROR_NOT_SUPPORTED,
                   0, QVNML_ERROR_NOT_SUPPORTED},
        StatusCase{"link_speed_not_a_number", QVNML_FI_PCIE_SPEED_CURRENT,
                   [](S& s) { s.set(kSpeed, "Unknown"); }, QVNML_ERROR_FAILED, 0,
                   QVNML_ERROR_FAILED},
        StatusCase{"link_generation_fails_with_it", QVNML_FI_PCIE_GEN_CURRENT,
                   [](S& s) { s.set(kSpeed, "Unknown"); }, QVNML_ERROR_FAILED, 0,
                   QVNML_ERROR_FAILED},
        StatusCase{"link_rate_of_no_generation", QVNML_FI_PCIE_GEN_CURRENT,
                   [](S& s) { s.set(kSpeed, "3.0 GT/s PCIe"); }, QVNML_SUCCESS, 0, QVNML_SUCCESS},
        StatusCase{"link_speed_in_tenths", QVNML_FI_PCIE_SPEED_CURRENT,
                   [](S& s) { s.set(kSpeed, "5.0 GT/s PCIe"); }, QVNML_SUCCESS, 50, QVNML_SUCCESS},
        StatusCase{"link_speed_largest", QVNML_FI_PCIE_SPEED_CURRENT,
                   [](S& s) { s.set(kSpeed, "922337203685477580.7 GT/s PCIe"); }, QVNML_SUCCESS,
                   INT64_MAX, QVNML_SUCCESS},
        StatusCase{"link_speed_overflow", QVNML_FI_PCIE_SPEED_CURRENT,
                   [](S& s) { s.set(kSpeed, "922337203685477580.8 GT/s PCIe"); },
                   QVNML_ERROR_FAILED, 0, QVNML_ERROR_FAILED},
        StatusCase{"core_code_unknown", QVNML_FI_GPU_CORES,
                   [](S& s) { s.set(kHwmon0 + "/qvn_gpu_core", "13"); }, QVNML_ERROR_FAILED, 0,
                   QVNML_ERROR_FAILED},
        StatusCase{"core_code_one", QVNML_FI_GPU_CORES,
                   [](S& s) { s.set(kHwmon0 + "/qvn_gpu_core", "0"); }, QVNML_SUCCESS, 1,
                   QVNML_SUCCESS},
        StatusCase{"aer_total", QVNML_FI_PCIE_AER_CORRECTABLE,
                   [](S& s) { s.set_raw(kCorrectable, aer_text("TOTAL_ERR_COR", "12")); },
                   QVNML_SUCCESS, 12, QVNML_SUCCESS},
        StatusCase{"aer_without_total", QVNML_FI_PCIE_AER_CORRECTABLE,
                   [](S& s) { s.set_raw(kCorrectable, "RxErr 0\n"); }, QVNML_ERROR_FAILED, 0,
                   QVNML_ERROR_FAILED},
        StatusCase{
            "aer_total_overflow", QVNML_FI_PCIE_AER_CORRECTABLE,
            [](S& s) { s.set_raw(kCorrectable, aer_text("TOTAL_ERR_COR", "9223372036854775808")); },
            QVNML_ERROR_FAILED, 0, QVNML_ERROR_FAILED},
        StatusCase{"aer_missing", QVNML_FI_PCIE_AER_CORRECTABLE,
                   [](S& s) { s.remove(kCorrectable); }, QVNML_ERROR_NOT_SUPPORTED, 0,
                   QVNML_ERROR_NOT_SUPPORTED},
        StatusCase{"display_on_hdmi", QVNML_FI_DISPLAY_CONNECTED,
                   [](S& s) {
                     // Both connectors are set, so that the 1 can only come from the HDMI one.
                     s.set(kCard0 + "/card0-HDMI-A-1/status", "connected");
                     s.set(kCard0 + "/card0-DP-1/status", "disconnected");
                   },
                   QVNML_SUCCESS, 1, QVNML_SUCCESS},
        StatusCase{"display_without_connectors", QVNML_FI_DISPLAY_CONNECTED,
                   [](S& s) {
                     // No connectors at all is an answer, not a missing feature: the field
                     // succeeds with 0, where a missing hwmon node would be unsupported.
                     s.remove(kCard0 + "/card0-HDMI-A-1");
                     s.remove(kCard0 + "/card0-DP-1");
                   },
                   QVNML_SUCCESS, 0, QVNML_SUCCESS},
        StatusCase{"display_connected_and_a_blank", QVNML_FI_DISPLAY_CONNECTED,
                   [](S& s) { s.set(kCard0 + "/card0-DP-1/status", "connected "); }, QVNML_SUCCESS,
                   0, QVNML_SUCCESS},
        root_only(
            "utilisation", QVNML_FI_UTIL_3D, [](S&) {}, QVNML_SUCCESS, 12),
        root_only(
            "utilisation_missing", QVNML_FI_UTIL_GPU, [](S& s) { s.remove(kStatus); },
            QVNML_ERROR_NOT_SUPPORTED),
        root_only(
            "utilisation_unreadable", QVNML_FI_UTIL_GPU,
            [](S& s) { s.at(kStatus).read_errno = EIO; }, QVNML_ERROR_FAILED),
        root_only(
            "utilisation_labels_differ", QVNML_FI_UTIL_GPU,
            [](S& s) { s.set_raw(kStatus, "GPU Utilization: 37%\nTDM Utilization: 0%\n"); },
            QVNML_ERROR_FAILED),
        root_only(
            "utilisation_without_digits", QVNML_FI_UTIL_TDM,
            [](S& s) {
              // The five figures are different single digits so that the first "2%" in the text is
              // the one on the TDM line. Cutting its digit leaves "TDM Utilisation: %", a label
              // with no number after it.
              std::string text = utilisation_text(1, 2, 3, 4, 5);
              text.replace(text.find("2%"), 2, "%");
              s.set_raw(kStatus, text);
            },
            QVNML_ERROR_FAILED),
        root_only(
            "memory", QVNML_FI_MEM_FB_FREE, [](S&) {}, QVNML_SUCCESS, 15032385536),
        root_only(
            "memory_missing", QVNML_FI_MEM_SYS_USED, [](S& s) { s.remove(kDump0); },
            QVNML_ERROR_NOT_SUPPORTED),
        root_only(
            "memory_without_pools", QVNML_FI_MEM_FB_TOTAL,
            [](S& s) { s.set_raw(kDump0, "UM info: 1.17\n"); }, QVNML_ERROR_FAILED),
        root_only(
            "memory_figure_overflow", QVNML_FI_MEM_FB_USED,
            [](S& s) { s.set_raw(kDump0, dump_text("99999999999999999999", "5", "1", "2")); },
            QVNML_ERROR_FAILED),
        root_only(
            "memory_figure_beside_an_overflow", QVNML_FI_MEM_FB_TOTAL,
            [](S& s) { s.set_raw(kDump0, dump_text("99999999999999999999", "5", "1", "2")); },
            QVNML_SUCCESS, 5),
        root_only(
            "memory_figure_empty", QVNML_FI_MEM_SYS_FREE,
            [](S& s) { s.set_raw(kDump0, dump_text("1", "5", "", "2")); }, QVNML_ERROR_FAILED)),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ---- per GPU ----

TEST_F(GpuTest, DebugfsFieldsAreEachGpusOwn) {
  // Only GPU 1 gets a new dump. GPU 0 keeps the default figures, so an answer taken from the wrong
  // GPU's file cannot match.
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_debug_dump(1, dump_text("100", "400", "1000", "4000"));
  boot(scenario);
  qvnml_init();
  std::vector<qvnml_field_value_t> second = ask();
  qvnml_device_get_field_values(handle(1), QVNML_FI_COUNT, second.data());
  // Counts on the five utilisation fields having consecutive numbers from QVNML_FI_UTIL_GPU on;
  // the memory loop below does the same from QVNML_FI_MEM_FB_FREE.
  for (int e = 0; e < 5; ++e) {
    EXPECT_EQ(second[QVNML_FI_UTIL_GPU + e].status, QVNML_ERROR_NOT_SUPPORTED);
  }
  // In field order: free, total and used for fb, then for sys. The used figures are 400 - 100 =
  // 300 and 4000 - 1000 = 3000.
  const int64_t figures[] = {100, 400, 300, 1000, 4000, 3000};
  for (int m = 0; m < 6; ++m) {
    EXPECT_EQ(second[QVNML_FI_MEM_FB_FREE + m].status, QVNML_SUCCESS);
    EXPECT_EQ(second[QVNML_FI_MEM_FB_FREE + m].value, figures[m]);
  }
  EXPECT_EQ(one(handle(0), QVNML_FI_MEM_FB_FREE).value, 15032385536);
  EXPECT_EQ(one(handle(0), QVNML_FI_UTIL_GPU).value, 37);
  // Six memory fields of GPU 1 took one opening of its dump. The single opening of GPU 0's dump
  // comes from the memory request just above, so neither start-up, nor the call for GPU 1, nor the
  // utilisation request touched it.
  EXPECT_EQ(driver().counts(kDump1).opens, 1);
  EXPECT_EQ(driver().counts(kDump0).opens, 1);
}

// ---- arguments ----

TEST_F(GpuTest, FieldValuesArguments) {
  boot();
  qvnml_init();
  qvnml_device_t* gpu = handle(0);
  // With a count of 0 the array is not needed and may be null; with a count of 1 a null array is
  // refused.
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 0, nullptr), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 1, nullptr), QVNML_ERROR_INVALID_ARGUMENT);
  // 1024 entries are the most one call takes. One more refuses the call as a whole, before any
  // entry is written.
  std::vector<qvnml_field_value_t> many = ask(1025);
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 1025, many.data()), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(many[0].status, -9);  // untouched
  std::vector<qvnml_field_value_t> most = ask(1024);
  // All entries ask for the same known field, because ask(1024) also numbers entries past the last
  // field and those would fail. The limit is thus on entries, not on distinct fields, and the last
  // entry must be answered too.
  for (qvnml_field_value_t& v : most) v.field = QVNML_FI_TEMP_INPUT;
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 1024, most.data()), QVNML_SUCCESS);
  EXPECT_EQ(most[1023].value, 45);

  qvnml_device_t stranger = globals.devices[0];  // a copy is no GPU of the library's
  // Three pointers that must be refused: null, a copy with the right contents at another address,
  // and entry 2 of the library's own array, which is past the default machine's GPUs 0 and 1. The
  // -9 left in the status shows that the entry was not written.
  for (qvnml_device_t* device :
       {static_cast<qvnml_device_t*>(nullptr), &stranger, &globals.devices[0] + 2}) {
    qvnml_field_value_t value = {QVNML_FI_TEMP_INPUT, -9, -9};
    EXPECT_EQ(qvnml_device_get_field_values(device, 1, &value), QVNML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(value.status, -9);
  }
  // Unknown fields fail alone; a field asked twice is answered twice.
  qvnml_field_value_t mixed[] = {{QVNML_FI_COUNT, -9, -9},
                                 {QVNML_FI_FAN_SPEED, -9, -9},
                                 {0xffffffffu, -9, -9},
                                 {QVNML_FI_FAN_SPEED, -9, -9}};
  // QVNML_FI_COUNT is the first number past the last field and 0xffffffff the largest a uint32_t
  // holds. The call still returns QVNML_SUCCESS, since an unknown field is reported in its own
  // entry.
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 4, mixed), QVNML_SUCCESS);
  EXPECT_EQ(mixed[0].status, QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mixed[0].value, 0);
  EXPECT_EQ(mixed[2].status, QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mixed[1].status, QVNML_SUCCESS);
  EXPECT_EQ(mixed[1].value, 2400);
  EXPECT_EQ(mixed[3].value, 2400);
  EXPECT_EQ(mixed[0].field, static_cast<uint32_t>(QVNML_FI_COUNT));  // the caller's field stays

  qvnml_shutdown();
  qvnml_field_value_t after = {QVNML_FI_TEMP_INPUT, -9, -9};
  // A handle that was good before the shutdown is refused after it, like a stranger's.
  EXPECT_EQ(qvnml_device_get_field_values(gpu, 1, &after), QVNML_ERROR_INVALID_ARGUMENT);
}

// ---- quiet and cheap ----

// Every file of the fields of card0, as the driver model names them.
std::vector<std::string> field_files() {
  // These are 35 sysfs files for 36 fields: the two link speed files each answer two fields, and
  // the display field reads two connector files. The debugfs files are left out and are counted
  // apart by the test that uses this list.
  std::vector<std::string> files;
  for (const char* node : kHwmonFieldNodes) files.push_back(kHwmon0 + "/" + node);
  for (const char* node : {"qvn_pcie_event", "qvn_gpu_core", "qvn_gddr_count", "power1_cap_max"}) {
    files.push_back(kHwmon0 + "/" + node);
  }
  for (const char* node :
       {"device/current_link_speed", "device/max_link_speed", "device/current_link_width",
        "device/max_link_width", "device/aer_dev_correctable", "device/aer_dev_fatal",
        "device/aer_dev_nonfatal", "card0-HDMI-A-1/status", "card0-DP-1/status"}) {
    files.push_back(kCard0 + "/" + node);
  }
  return files;
}

// Two promises are checked on one call: however many entries need a file, it is opened and read
// once, and a call without failures prints nothing and adds no trace event.
TEST_F(GpuTest, EachFileOnceAndNothingPrintedOrTraced) {
  boot();
  qvnml_init();
  // What start-up read already.
  std::vector<qvnsim::AccessCounts> before;
  // Counts are compared with this snapshot, not with 0, because qvnml_init may have read some of
  // the files. It must be taken after start-up and before the call under test.
  for (const std::string& file : field_files()) before.push_back(driver().counts(file));
  size_t from = trace_events().size();
  // Every field twice.
  std::vector<qvnml_field_value_t> values = ask();
  std::vector<qvnml_field_value_t> again = ask();
  // Both rounds go into one array and one call, since a file is shared within a call. Two separate
  // calls would read the files again, as values are read live.
  values.insert(values.end(), again.begin(), again.end());
  std::string out = capture_stdout([&] {
    EXPECT_EQ(qvnml_device_get_field_values(handle(0), static_cast<uint32_t>(values.size()),
                                            values.data()),
              QVNML_SUCCESS);
  });
  for (const qvnml_field_value_t& v : values) EXPECT_EQ(v.status, QVNML_SUCCESS) << v.field;
  EXPECT_EQ(out, "");
  EXPECT_EQ(trace_events_since(from), std::vector<Ev>{});
  std::vector<std::string> files = field_files();
  for (size_t i = 0; i < files.size(); ++i) {
    qvnsim::AccessCounts counts = driver().counts(files[i]);
    // One opening has to serve the doubled entries as well as fields that share a file, such as
    // link speed and generation.
    EXPECT_EQ(counts.opens - before[i].opens, 1) << files[i];
    EXPECT_EQ(counts.reads - before[i].reads, 1) << files[i];  // one read, no size probe
  }
  // No snapshot is needed for the debugfs files: a total of 1 also says that start-up did not open
  // them.
  EXPECT_EQ(driver().counts(kStatus).opens, 1);
  EXPECT_EQ(driver().counts(kStatus).reads, 1);
  EXPECT_EQ(driver().counts(kDump0).opens, 1);
}

TEST_F(GpuTest, FailuresWriteOneTraceEvent) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The two failures are of different kinds: a read that returns an error, and below it a file
  // that reads well but holds no number. Both count as files that failed.
  scenario.at(kTemp).read_errno = EIO;
  scenario.set(kHwmon0 + "/fan1_input", "N/A");
  scenario.remove(kHwmon0 + "/pwm1");  // not supported is no failure
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  std::vector<qvnml_field_value_t> values = ask();
  std::string out = capture_stdout(
      [&] { qvnml_device_get_field_values(handle(0), QVNML_FI_COUNT, values.data()); });
  EXPECT_EQ(out, "");
  // One event covers the whole call. It counts the two failed files and names the one met first:
  // the temperature is field 0 and the fan speed field 11. The removed pwm1 is not in the count.
  EXPECT_EQ(
      trace_events_since(from),
      (std::vector<Ev>{{kField, "qvnml_device_get_field_values",
                        "2 of the files read failed, first " + kTemp + ": Input/output error"}}));
  // Moved forward so that the event of the first call is not seen again. The fan field asked alone
  // then shows the reason given for a parse failure, where there is no system error text.
  from = trace_events().size();
  qvnml_field_value_t fan = {QVNML_FI_FAN_SPEED, 0, 0};
  qvnml_device_get_field_values(handle(0), 1, &fan);
  EXPECT_EQ(trace_events_since(from),
            (std::vector<Ev>{{kField, "qvnml_device_get_field_values",
                              "1 of the files read failed, first " + kHwmon0 +
                                  "/fan1_input: no number that fits"}}));
}

// A FIFO put at a node's path is never waited for.
TEST_F(GpuTest, FieldValuesNeverBlock) {
  // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody does
  // here. The nodes replaced are a sysfs file, the status file and a dump, so that each way of
  // reading is tried.
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kTemp, "").type = qvnsim::Node::Type::kFifo;
  scenario.set_raw(kStatus, "").type = qvnsim::Node::Type::kFifo;
  scenario.set_raw(kDump0, "").type = qvnsim::Node::Type::kFifo;
  boot(scenario);
  qvnml_init();
  qvnml_device_t* gpu = handle(0);
  for (qvnml_field_t field : {QVNML_FI_TEMP_INPUT, QVNML_FI_UTIL_GPU, QVNML_FI_MEM_FB_FREE}) {
    std::optional<int32_t> status = within_deadline(
        [gpu, field] {
          qvnml_field_value_t value = {field, 0, 0};
          qvnml_device_get_field_values(gpu, 1, &value);
          return value.status;
        },
        10);
    // An empty result means the call did not return in time. The test stops here, since there is
    // no status to look at.
    ASSERT_TRUE(status.has_value()) << "field " << field << " blocked";
    // The path exists, so the field is a failure and not an unsupported one.
    EXPECT_EQ(*status, QVNML_ERROR_FAILED);
  }
}

TEST_F(GpuTest, FieldValuesFromSeveralThreads) {
  boot();
  qvnml_init();
  // Reference answers for both GPUs, taken before the threads start, so that no concurrent call
  // can have disturbed them.
  std::vector<qvnml_field_value_t> want[2] = {ask(), ask()};
  for (uint32_t gpu = 0; gpu < 2; ++gpu) {
    qvnml_device_get_field_values(handle(gpu), QVNML_FI_COUNT, want[gpu].data());
  }
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  // Each thread adds to its own element only, so the counters need no lock; they are read after
  // the threads are joined.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use GPU 0, threads 1 and 3 GPU 1, so calls overlap on the same GPU as well
      // as on different ones.
      qvnml_device_t* gpu = &globals.devices[t % 2];
      for (int round = 0; round < 4; ++round) {
        std::vector<qvnml_field_value_t> got = ask();
        qvnml_device_get_field_values(gpu, QVNML_FI_COUNT, got.data());
        for (uint32_t f = 0; f < QVNML_FI_COUNT; ++f) {
          const qvnml_field_value_t& w = want[t % 2][f];
          if (got[f].status != w.status || got[f].value != w.value) ++mismatches[t];
        }
      }
    });
  }
  // All threads must be joined before the counts are compared and before the vector goes, as
  // destroying a thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// A dump with a megabyte-long line of pool words is matched in bounded time
// and still gives the pools that follow it.
TEST_F(GpuTest, MemoryFieldsOnAHugeDumpLine) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The repeated piece is 24 characters long, so the loop adds it 41667 times. It starts like a
  // pool entry but never reaches a "Total Size", which makes a pattern matcher begin again and
  // again without finding a match.
  std::string line;
  while (line.size() < 1000000) line += "GPU_LOCAL Free Size: 1, ";
  scenario.set_raw(kDump0, line + "\n" + dump_text("7", "9", "11", "15"));
  boot(scenario);
  qvnml_init();
  std::optional<int32_t> used = within_deadline(
      [gpu = handle(0)] {
        // Used sys memory needs both sizes of the SYSMEM line, which stands after the long one: 15
        // - 11 = 4. A failed field would give 0, so the number alone shows that the pools were
        // found.
        qvnml_field_value_t value = {QVNML_FI_MEM_SYS_USED, 0, 0};
        qvnml_device_get_field_values(gpu, 1, &value);
        return static_cast<int32_t>(value.value);
      },
      20);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, 4);
}

}  // namespace
}  // namespace qvntest
