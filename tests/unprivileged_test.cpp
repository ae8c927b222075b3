// A caller that is not root: each row is one call made in a child whose user
// is unprivileged. The sysfs readings, the registry and the node reader work
// as for root; the node writer, the setters and the debugfs readings fail
// and touch nothing, and root's trace log stays closed to the child.
#include <cstring>

#include "gpu_test.h"

namespace qvntest {
namespace {

using Call = std::function<int32_t(qvnml_device_t*)>;
using DriverCheck = std::function<void(qvnsim::DriverClient&)>;

struct UnprivilegedCase {
  const char* name;
  QVN_ROW_NAMED(UnprivilegedCase)
  // The GPU whose handle the parent takes after its own qvnml_init, or
  // nullopt when the parent does not initialise the library.
  std::optional<uint32_t> gpu;
  Call call;  // in the child, with that handle (null without one)
  int32_t result;
  std::string out;           // the child's standard output
  bool log_untouched;        // root's trace log, written just before, stays as it was
  DriverCheck driver_after;  // what the driver's side shows afterwards, if anything
};

class UnprivilegedCaller : public GpuTest,
                           public ::testing::WithParamInterface<UnprivilegedCase> {};

TEST_P(UnprivilegedCaller, GetsWhatTheRowSays) {
  const UnprivilegedCase& c = GetParam();
  SKIP_WITHOUT_SECOND_USER();
  boot();
  qvnml_device_t* device = nullptr;
  if (c.gpu) {
    qvnml_init();
    device = handle(*c.gpu);
  }
  std::string log;
  if (c.log_untouched) {
    uint64_t v = 0;
    parse_dbdf("x", &v, &v, &v, &v);  // one event of root's: a rejected bus identifier
    log = read_file(kTraceLog);
    ASSERT_FALSE(log.empty());
  }
  const Call call = c.call;
  ChildOutcome child = as_unprivileged([call, device] { return call(device); });
  EXPECT_EQ(child.result, c.result);
  EXPECT_EQ(child.out, c.out);
  if (c.log_untouched) {
    EXPECT_EQ(read_file(kTraceLog), log);
  }
  if (c.driver_after) c.driver_after(driver());
}

const std::string kPwm = kHwmon0 + "/pwm1";
const std::string kStatus = "/sys/kernel/debug/qvngpu/status";
const std::string kDump = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";
const char* const kSettingNodes[] = {"qvn_gfx_freq_mhz", "power1_cap", "in0_input", "pwm1",
                                     "temp1_ctrl_mode",  "temp1_min",  "temp1_max", "temp1_crit"};

// A reading that an unprivileged caller may make: 0 when every value is the
// default machine's, 1 otherwise; nothing printed.
UnprivilegedCase reading(const char* name, uint32_t gpu, Call call) {
  return {name, gpu, std::move(call), 0, "", false, nullptr};
}

// A setter that only root may use: refused with "Permission denied!" and its
// own failure line, no node of card0's hwmon directory opened.
UnprivilegedCase refused_setting(const char* name, Call call, const std::string& failure_line) {
  DriverCheck untouched = [](qvnsim::DriverClient& driver) {
    for (const char* node : kSettingNodes) {
      EXPECT_EQ(driver.counts(kHwmon0 + "/" + node).opens, 0) << node;
    }
  };
  return {name,
          0,
          std::move(call),
          QVNML_ERROR_NO_PERMISSION,
          "Permission denied!\n" + failure_line + "\n",
          true,
          std::move(untouched)};
}

UnprivilegedCase refused_temper_setting(const char* name, uint32_t type) {
  return refused_setting(
      name,
      [type](qvnml_device_t* device) {
        qvnml_temper_set_t set = {"1", "12", "80", "90"};
        return qvnml_device_set_temper_info(device, &set, type);
      },
      "set temper crit failed");
}

// A debugfs reading, which only root may make: "no permission" with the
// record left as the row's call checks it (-100 otherwise), and neither
// debugfs file opened.
UnprivilegedCase refused_debug_reading(const char* name, Call call) {
  DriverCheck unopened = [](qvnsim::DriverClient& driver) {
    EXPECT_EQ(driver.counts(kDump).opens, 0);
    EXPECT_EQ(driver.counts(kStatus).opens, 0);
  };
  return {name, 0, std::move(call), QVNML_ERROR_NO_PERMISSION, "", false, std::move(unopened)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnprivilegedCaller,
    ::testing::Values(
        // ---- readings, the registry, the node reader and writer, the trace log ----
        reading("clock_record", 0,
                [](qvnml_device_t* device) {
                  qvnml_clock_info_t clock = {};
                  int32_t rc = qvnml_device_get_clock(device, &clock);
                  return rc == 0 && clock.gfx_freq == 1100000000u && clock.ndf_freq == 1600000000u
                             ? 0
                             : 1;
                }),
        UnprivilegedCase{"clock_by_type_code", 0,
                         [](qvnml_device_t* device) {
                           qvnml_clock_info_t clock = {};
                           return qvnml_device_get_clock_info(device, &clock, 0);
                         },
                         QVNML_SUCCESS, "qvn gpu_gddr_phys_clk=1750000000HZ\n", false, nullptr},
        reading("sensors", 0,
                [](qvnml_device_t* device) {
                  qvnml_temper_info_t temper = {};
                  qvnml_power_info_t power = {};
                  int32_t speed = 0, pwm = 0;
                  int32_t rc = qvnml_device_get_temper_info(device, &temper) |
                               qvnml_device_get_power_info(device, &power) |
                               qvnml_device_get_fan_speed(device, &speed) |
                               qvnml_device_get_fan_pwm(device, &pwm);
                  return rc == 0 && temper.temp_crit == 95 && power.voltage == 840 &&
                                 speed == 2400 && pwm == 2400
                             ? 0
                             : 1;
                }),
        reading("identity", 0,
                [](qvnml_device_t* device) {
                  char vbios[50], serial[20];
                  int32_t cores = 0;
                  uint32_t connected = 0;
                  int32_t rc = qvnml_device_get_vbios_version(device, vbios) |
                               qvnml_device_get_serial(device, serial) |
                               qvnml_device_get_num_gpu_cores(device, &cores) |
                               qvnml_device_get_display_status(device, &connected);
                  return rc == 0 && strcmp(vbios, "TARVO-A0-1.03.07") == 0 &&
                                 strcmp(serial, "QVN0A17F3C2") == 0 && cores == 2 && connected == 1
                             ? 0
                             : 1;
                }),
        reading("pcie_of_the_second_gpu", 1,
                [](qvnml_device_t* device) {
                  char corr[4] = {};
                  uint64_t total = 0;
                  qvnml_pcie_event_t event = {};
                  int32_t rc =
                      qvnml_device_get_pcie_err_corr(device, corr) |
                      qvnml_device_get_pcie_err_count(device, QVNML_PCIE_ERR_CORRECTABLE, &total) |
                      qvnml_device_get_pcie_event(device, &event);
                  return rc == 0 && corr[0] == '3' && total == 3 && event.pcie_event == 5 ? 0 : 1;
                }),
        // The query goes on without the root-only memory values.
        UnprivilegedCase{"query_without_memory", 0,
                         [](qvnml_device_t* device) {
                           qvnml_device_query_t query;
                           memset(&query, 0x5a, sizeof query);
                           int32_t rc = qvnml_device_query(device, &query);
                           bool memory_zero =
                               query.fb_free == 0 && query.fb_total == 0 && query.sys_used == 0;
                           return rc == 0 && memory_zero && query.bValid == 1 &&
                                          query.process_number == 2
                                      ? 0
                                      : -100;
                         },
                         0, "", false, nullptr},
        // Discovery in the child itself finds both GPUs.
        UnprivilegedCase{"init_finds_both_gpus", std::nullopt,
                         [](qvnml_device_t*) {
                           qvnml_init();
                           uint32_t count = 0;
                           qvnml_device_get_count(&count);
                           return static_cast<int32_t>(count);
                         },
                         2, "", false, nullptr},
        UnprivilegedCase{"node_reader", std::nullopt,
                         [](qvnml_device_t*) {
                           char buf[20];
                           return read_from_node(kPwm.c_str(), buf, sizeof buf) == 0 &&
                                          strcmp(buf, "2400") == 0
                                      ? 0
                                      : 1;
                         },
                         0, "", false, nullptr},
        // The attribute is root's, mode 0644: the writer fails and the
        // driver keeps its value.
        UnprivilegedCase{"node_writer", std::nullopt,
                         [](qvnml_device_t*) { return write_to_node(kPwm.c_str(), "3000"); }, -1,
                         "", false,
                         [](qvnsim::DriverClient& driver) {
                           EXPECT_EQ(driver.content(kPwm), "2400\n");
                           EXPECT_EQ(driver.counts(kPwm).writes, 0);
                         }},
        // An event of the child's finds root's log (mode 0600) closed to it.
        UnprivilegedCase{"traced_call_beside_roots_log", std::nullopt,
                         [](qvnml_device_t*) {
                           uint64_t v = 7;
                           return parse_dbdf("0000:03:00.0", &v, &v, &v, &v);
                         },
                         0, "", true, nullptr},
        // ---- settings ----
        refused_setting(
            "set_gfx_clock",
            [](qvnml_device_t* device) { return qvnml_device_set_gfx_clock(device, "800"); },
            "set gfx clock failed"),
        refused_setting(
            "set_power_cap",
            [](qvnml_device_t* device) { return qvnml_device_set_power_warn(device, "800"); },
            "set power cap1 failed"),
        refused_setting(
            "set_voltage",
            [](qvnml_device_t* device) { return qvnml_device_set_power_volt(device, "800"); },
            "set power volt failed"),
        refused_setting(
            "set_fan_pwm",
            [](qvnml_device_t* device) { return qvnml_device_set_fan_pwm1(device, "800"); },
            "set fan speed failed"),
        // The same lines for every type code of the temperature setter.
        refused_temper_setting("set_temper_type_0", 0),
        refused_temper_setting("set_temper_type_1", 1),
        refused_temper_setting("set_temper_type_2", 2),
        refused_temper_setting("set_temper_type_3", 3),
        refused_temper_setting("set_temper_type_9", 9),
        // ---- debugfs readings ----
        refused_debug_reading("mem_info",
                              [](qvnml_device_t* device) {
                                qvnml_mem_info_t info;
                                memset(&info, 0x5a, sizeof info);
                                int32_t rc = qvnml_device_get_mem_info(device, &info);
                                static const qvnml_mem_info_t kZero = {};
                                return memcmp(&info, &kZero, sizeof info) == 0 ? rc : -100;
                              }),
        refused_debug_reading("driver_version",
                              [](qvnml_device_t* device) {
                                qvnml_driver_version_t info = {"a", "b", "c"};
                                int32_t rc = qvnml_device_get_driver_version(device, &info);
                                bool unknown = !strcmp(info.ddk, "N/A") &&
                                               !strcmp(info.kmd, "N/A") && !strcmp(info.umd, "N/A");
                                return unknown ? rc : -100;
                              }),
        refused_debug_reading("util_info",
                              [](qvnml_device_t* device) {
                                qvnml_util_info_t info = {1, 2, 3, 4, 5};
                                int32_t rc = qvnml_device_get_util_info(device, &info);
                                return info.util_gpu == 0 && info.util_cdm == 0 ? rc : -100;
                              })),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvntest
