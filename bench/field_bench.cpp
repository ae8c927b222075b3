// One field-values call for every numeric field against the same numbers
// read through the single readings, on the virtual GPU's plain files (so
// that the driver model's own cost does not hide the library's), as root:
//   build/sim/qvnsim run --plain -- build/bench/field_bench
#include <benchmark/benchmark.h>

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

void field_values(benchmark::State& state, uint32_t first, uint32_t end) {
  qvnml_device_t* gpu = first_gpu();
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

void BM_FieldValuesAll(benchmark::State& state) {
  field_values(state, 0, QVNML_FI_COUNT);
}
BENCHMARK(BM_FieldValuesAll)->Unit(benchmark::kMicrosecond);

void BM_SingleReadingsAll(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  for (auto _ : state) {
    sysfs_readings(gpu);
    debugfs_readings(gpu);
  }
}
BENCHMARK(BM_SingleReadingsAll)->Unit(benchmark::kMicrosecond);

void BM_FieldValuesSysfs(benchmark::State& state) {
  field_values(state, 0, kFirstDebugfsField);
}
BENCHMARK(BM_FieldValuesSysfs)->Unit(benchmark::kMicrosecond);

void BM_SingleReadingsSysfs(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  for (auto _ : state) sysfs_readings(gpu);
}
BENCHMARK(BM_SingleReadingsSysfs)->Unit(benchmark::kMicrosecond);

void BM_FieldValuesDebugfs(benchmark::State& state) {
  field_values(state, kFirstDebugfsField, QVNML_FI_COUNT);
}
BENCHMARK(BM_FieldValuesDebugfs)->Unit(benchmark::kMicrosecond);

void BM_SingleReadingsDebugfs(benchmark::State& state) {
  qvnml_device_t* gpu = first_gpu();
  for (auto _ : state) debugfs_readings(gpu);
}
BENCHMARK(BM_SingleReadingsDebugfs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
