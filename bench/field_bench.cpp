// One field-values call for every numeric field against the same numbers
// read through the single readings, and against a floor that opens, reads
// once and closes each file that the call needs, on the virtual GPU's plain
// files (so that the driver model's own cost does not hide the library's),
// as root:
//   build/sim/qvnsim run --plain -- build/bench/field_bench
// The argument of each library benchmark is the trace log: 1 the default
// log (/tmp/smi.log), 0 off.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvnml.h"

namespace {

qvnml_device_t* first_gpu() {
  static qvnml_device_t* gpu = [] {
    qvnml_init();
    qvnml_device_t* handle = nullptr;
    qvnml_device_get_handle_by_index_all(0, &handle);
    return handle;
  }();
  return gpu;
}

// The fields that the sysfs nodes give, and those of the debugfs files.
constexpr uint32_t kFirstDebugfsField = QVNML_FI_UTIL_GPU;

// The trace log as the benchmark's argument asks.
void set_trace(const benchmark::State& state) {
  qvnml_set_trace_log(state.range(0) != 0 ? "/tmp/smi.log" : nullptr);
}

void field_values(benchmark::State& state, uint32_t first, uint32_t end) {
  qvnml_device_t* gpu = first_gpu();
  set_trace(state);
  qvnml_field_value_t values[QVNML_FI_COUNT];
  for (auto _ : state) {
    for (uint32_t f = first; f < end; ++f) values[f - first].field = f;
    qvnml_device_get_field_values(gpu, end - first, values);
    benchmark::DoNotOptimize(values);
  }
  if (values[0].status != QVNML_SUCCESS) state.SkipWithError("the fields did not read");
}

// Every sysfs number that a single reading gives (the power cap has none;
// the link getters hand out start-up facts).
void sysfs_readings(qvnml_device_t* gpu) {
  qvnml_temper_info_t temper;
  qvnml_device_get_temper_info(gpu, &temper);
  qvnml_power_info_t power;
  qvnml_device_get_power_info(gpu, &power);
  int32_t speed = 0, min = 0, max = 0, pwm = 0, pwm_min = 0, pwm_max = 0, cores = 0, gddr = 0;
  int32_t link = 0;
  qvnml_device_get_fan_speed(gpu, &speed);
  qvnml_device_get_min_max_fan_speed(gpu, &min, &max);
  qvnml_device_get_fan_pwm(gpu, &pwm);
  qvnml_device_get_pwm_min(gpu, &pwm_min);
  qvnml_device_get_pwm_max(gpu, &pwm_max);
  qvnml_clock_info_t clock;
  qvnml_device_get_clock(gpu, &clock);
  for (auto getter :
       {qvnml_device_get_pcie_speed, qvnml_device_get_pcie_link_max_speed,
        qvnml_device_get_curr_pcie_link_width, qvnml_device_get_max_pcie_link_width,
        qvnml_device_get_curr_pcie_link_generation, qvnml_device_get_max_pcie_link_generation}) {
    getter(gpu, &link);
  }
  uint64_t errors = 0;
  for (auto type : {QVNML_PCIE_ERR_CORRECTABLE, QVNML_PCIE_ERR_FATAL, QVNML_PCIE_ERR_NONFATAL}) {
    qvnml_device_get_pcie_err_count(gpu, type, &errors);
  }
  qvnml_pcie_event_t event;
  qvnml_device_get_pcie_event(gpu, &event);
  qvnml_device_get_num_gpu_cores(gpu, &cores);
  qvnml_device_get_gddr_count(gpu, &gddr);
  uint32_t connected = 0;
  qvnml_device_get_display_status(gpu, &connected);
  benchmark::DoNotOptimize(temper);
  benchmark::DoNotOptimize(clock);
}

void debugfs_readings(qvnml_device_t* gpu) {
  qvnml_util_info_t util;
  qvnml_device_get_util_info(gpu, &util);
  qvnml_mem_info_t mem;
  qvnml_device_get_mem_info(gpu, &mem);
  benchmark::DoNotOptimize(util);
  benchmark::DoNotOptimize(mem);
}

// Every file the field call for all fields reads: the hwmon and card
// nodes of the fields, the connectors' status nodes, the driver's status
// file and the GPU's debug dump.
std::vector<std::string> field_files(const qvnml_device_t* gpu) {
  std::vector<std::string> files;
  for (const char* node : {"temp1_input",      "temp1_highest",     "temp1_min",
                           "temp1_max",        "temp1_crit",        "temp1_ctrl_mode",
                           "qvn_gddr_temp",    "in0_input",         "curr1_input",
                           "power1_average",   "power1_cap",        "fan1_input",
                           "fan1_min",         "fan1_max",          "pwm1",
                           "pwm1_min",         "pwm1_max",          "qvn_gddr_phys_freq_mhz",
                           "qvn_gfx_freq_mhz", "qvn_acpu_freq_mhz", "qvn_cmcu_freq_mhz",
                           "qvn_ndf_freq_mhz", "qvn_pcie_event",    "qvn_gpu_core",
                           "qvn_gddr_count"}) {
    files.push_back(std::string(gpu->hwmon_path) + "/" + node);
  }
  for (const char* node :
       {"current_link_speed", "max_link_speed", "current_link_width", "max_link_width",
        "aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal"}) {
    files.push_back(std::string(gpu->card_path) + "/device/" + node);
  }
  glob_t connectors{};
  if (glob((std::string(gpu->card_path) + "/card*-*/status").c_str(), 0, nullptr, &connectors) ==
      0) {
    for (size_t i = 0; i < connectors.gl_pathc; ++i) files.emplace_back(connectors.gl_pathv[i]);
  }
  globfree(&connectors);
  files.emplace_back("/sys/kernel/debug/qvngpu/status");
  char dump[64];
  snprintf(dump, sizeof dump, "/sys/kernel/debug/qvngpu/gpu%02u/debug_dump", gpu->minor_number);
  files.emplace_back(dump);
  return files;
}

// The least the field call can do: each file opened, read once into a
// stack buffer and closed; nothing parsed, nothing traced.
void BM_FileFloorAll(benchmark::State& state) {
  const std::vector<std::string> files = field_files(first_gpu());
  char buffer[16384];
  for (auto _ : state) {
    for (const std::string& file : files) {
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
      close(fd);
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_FileFloorAll)->Unit(benchmark::kMicrosecond);

void BM_FieldValuesAll(benchmark::State& state) {
  field_values(state, 0, QVNML_FI_COUNT);
}
BENCHMARK(BM_FieldValuesAll)->Unit(benchmark::kMicrosecond)->ArgName("trace")->Arg(1)->Arg(0);

void BM_SingleReadingsAll(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  set_trace(state);
  for (auto _ : state) {
    sysfs_readings(gpu);
    debugfs_readings(gpu);
  }
}
BENCHMARK(BM_SingleReadingsAll)->Unit(benchmark::kMicrosecond)->ArgName("trace")->Arg(1)->Arg(0);

void BM_FieldValuesSysfs(benchmark::State& state) {
  field_values(state, 0, kFirstDebugfsField);
}
BENCHMARK(BM_FieldValuesSysfs)->Unit(benchmark::kMicrosecond)->Arg(1);

void BM_SingleReadingsSysfs(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  set_trace(state);
  for (auto _ : state) sysfs_readings(gpu);
}
BENCHMARK(BM_SingleReadingsSysfs)->Unit(benchmark::kMicrosecond)->Arg(1);

void BM_FieldValuesDebugfs(benchmark::State& state) {
  field_values(state, kFirstDebugfsField, QVNML_FI_COUNT);
}
BENCHMARK(BM_FieldValuesDebugfs)->Unit(benchmark::kMicrosecond)->Arg(1);

void BM_SingleReadingsDebugfs(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  set_trace(state);
  for (auto _ : state) debugfs_readings(gpu);
}
BENCHMARK(BM_SingleReadingsDebugfs)->Unit(benchmark::kMicrosecond)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
