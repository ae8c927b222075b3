// Costs of the library's basic paths. Run on the virtual GPU's plain files,
// so that the driver model's own cost does not hide the library's:
//   build/sim/qvnsim run --plain -- build/bench/library_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qvnml.h"

namespace {

const char kNode[] = "/sys/class/drm/card0/device/hwmon/hwmon2/temp1_input";
const char kWritable[] = "/sys/class/drm/card0/device/hwmon/hwmon2/pwm1";

void BM_ReadFromNode(benchmark::State& state) {
  char buf[20];
  for (auto _ : state) benchmark::DoNotOptimize(read_from_node(kNode, buf, sizeof buf));
}
BENCHMARK(BM_ReadFromNode);

void BM_WriteToNode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_to_node(kWritable, "2400"));
}
BENCHMARK(BM_WriteToNode);

// One trace event alone: the parser's format error writes just that.
void BM_TraceEvent(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(parse_dbdf("x", &v, &v, &v, &v));
}
BENCHMARK(BM_TraceEvent);

void BM_Init(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvnml_init());
  qvnml_shutdown();
}
BENCHMARK(BM_Init)->Unit(benchmark::kMicrosecond);

void BM_PickRegexOnDebugDump(benchmark::State& state) {
  std::ifstream in("/sys/kernel/debug/qvngpu/gpu00/debug_dump");
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  char* out[5];
  for (auto _ : state) {
    if (pick_regex(dump.c_str(), "GPU_LOCAL.*Free Size: ([0-9]*), Total Size: ([0-9]*)", 2, out) ==
        0) {
      for (int i = 0; i < 3; ++i) free(out[i]);
    }
  }
}
BENCHMARK(BM_PickRegexOnDebugDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
