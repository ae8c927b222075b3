// The memory reading of the driver's debug dump against a floor that does
// the same file work and nothing else, the memory fields of the field
// values on the same dumps, and the memory pattern on a dump of one long
// line. Run on the virtual GPU's plain files, as root (the reading is
// root-only):
//   build/sim/qvnsim run --plain -- build/bench/memory_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvnml.h"

namespace {

const char kDump[] = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";
const char kLog[] = "/tmp/smi.log";
const char kMemoryPattern[] =
    "GPU_LOCAL.*Free Size: ([0-9]*), Total Size: ([0-9]*).*\\s.*SYSMEM.*Free Size: ([0-9]*), "
    "Total Size: ([0-9]*)";

void write_file(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A dump of `size` bytes whose pools stand at its end, so that the whole
// text is searched.
std::string dump_of_size(size_t size) {
  const std::string pools =
      "GPU_LOCAL heap id: 0, Free Size: 15032385536, Total Size: 17179869184, Imported: 0\n"
      "SYSMEM heap id: 1, Free Size: 30064771072, Total Size: 34359738368, Imported: 0\n";
  std::string dump = "------[ Server Thread Summary ]------\n";
  while (dump.size() + pools.size() < size) dump += "State: OK, Thread: 1234, Callbacks: 0\n";
  dump.resize(size - pools.size(), '#');
  dump.back() = '\n';
  return dump + pools;
}

// One line of `size` bytes that holds the pattern's first word every 22
// bytes and, when `figures`, the figures at its end.
std::string single_line_dump(size_t size, bool figures) {
  const std::string tail =
      figures ? "GPU_LOCAL Free Size: 1, Total Size: 2 SYSMEM Free Size: 3, Total Size: 4" : "";
  std::string line;
  while (line.size() + tail.size() < size) line += "GPU_LOCAL heap id: 0, ";
  line.resize(size - tail.size());
  return line + tail;
}

// The log starts empty before every iteration, so that it does not grow by
// megabytes an iteration; the time of that is not counted.
void empty_log(benchmark::State& state) {
  state.PauseTiming();
  if (truncate(kLog, 0) != 0) unlink(kLog);
  state.ResumeTiming();
}

// The dump sizes of the reading, its floor, the fields and the pattern, the
// same for all four so that their figures compare.
void dump_sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(4)->Range(16 << 10, 4 << 20)->Unit(benchmark::kMicrosecond);
}

// The reading and its floor at each dump size, with the trace log on
// (trace:1, the default log) and off (trace:0, qvnml_set_trace_log(NULL);
// the floor then only reads the dump).
void dump_sizes_with_trace(benchmark::internal::Benchmark* b) {
  b->ArgNames({"", "trace"})
      ->ArgsProduct({benchmark::CreateRange(16 << 10, 4 << 20, 4), {1, 0}})
      ->Unit(benchmark::kMicrosecond);
}

// The single-line dump without figures (0) and with them (1).
void with_and_without_figures(benchmark::internal::Benchmark* b) {
  b->ArgName("figures")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

qvnml_device_t* first_gpu() {
  qvnml_set_console(-1);
  qvnml_init();
  qvnml_device_t* gpu = nullptr;
  qvnml_device_get_handle_by_index(0, &gpu);
  return gpu;
}

void BM_MemoryReading(benchmark::State& state) {
  write_file(kDump, dump_of_size(static_cast<size_t>(state.range(0))));
  qvnml_device_t* gpu = first_gpu();
  const bool trace = state.range(1) != 0;
  if (!trace) qvnml_set_trace_log(nullptr);
  qvnml_mem_info_t mem;
  for (auto _ : state) {
    empty_log(state);
    if (qvnml_device_get_mem_info(gpu, &mem) != QVNML_SUCCESS) state.SkipWithError("no figures");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  qvnml_shutdown();
  qvnml_set_trace_log(kLog);
}
BENCHMARK(BM_MemoryReading)->Apply(dump_sizes_with_trace);

// The floor: reads the dump whole with one read and, with the trace log
// on, appends with one write the very bytes that one memory reading
// appends to the log.
void BM_MemoryFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  write_file(kDump, dump_of_size(size));
  qvnml_device_t* gpu = first_gpu();
  qvnml_mem_info_t mem;
  unlink(kLog);
  qvnml_device_get_mem_info(gpu, &mem);
  const std::string events = read_file(kLog);
  qvnml_shutdown();
  const bool trace = state.range(1) != 0;
  std::vector<char> buffer(size + 1);
  for (auto _ : state) {
    empty_log(state);
    int dump = open(kDump, O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(read(dump, buffer.data(), buffer.size()));
    close(dump);
    if (!trace) continue;
    int log = open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(write(log, events.data(), events.size()));
    close(log);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryFloor)->Apply(dump_sizes_with_trace);

// The memory fields of the field values on the same dumps: the same file
// and the same matching, without the trace.
void BM_MemoryFields(benchmark::State& state) {
  write_file(kDump, dump_of_size(static_cast<size_t>(state.range(0))));
  qvnml_device_t* gpu = first_gpu();
  for (auto _ : state) {
    qvnml_field_value_t used = {QVNML_FI_MEM_SYS_USED, 0, 0};
    qvnml_device_get_field_values(gpu, 1, &used);
    if (used.status != QVNML_SUCCESS) state.SkipWithError("no figures");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  qvnml_shutdown();
}
BENCHMARK(BM_MemoryFields)->Apply(dump_sizes);

// The part of the reading that is the library's extraction with the memory
// pattern over the dump (compiled anew at every call), for telling the
// pattern's cost from the file work and the trace.
void BM_MemoryPattern(benchmark::State& state) {
  const std::string dump = dump_of_size(static_cast<size_t>(state.range(0)));
  qvnml_set_console(-1);
  char* entries[5];
  for (auto _ : state) {
    empty_log(state);
    if (pick_regex(dump.c_str(), kMemoryPattern, 4, entries) != 0) {
      state.SkipWithError("no match");
      break;
    }
    for (char* entry : entries) free(entry);
  }
}
BENCHMARK(BM_MemoryPattern)->Apply(dump_sizes);

// The whole memory reading of a dump that is one line of 1 MB, without
// figures (nothing matches) and with them at its end.
void BM_MemoryReadingSingleLine(benchmark::State& state) {
  const bool figures = state.range(0) != 0;
  write_file(kDump, single_line_dump(1 << 20, figures));
  qvnml_device_t* gpu = first_gpu();
  qvnml_mem_info_t mem;
  for (auto _ : state) {
    empty_log(state);
    bool read = qvnml_device_get_mem_info(gpu, &mem) == QVNML_SUCCESS;
    if (read != figures) state.SkipWithError("unexpected outcome");
  }
  qvnml_shutdown();
}
BENCHMARK(BM_MemoryReadingSingleLine)->Apply(with_and_without_figures);

// The memory fields of the field values on the same dumps: the same
// matching, without the trace.
void BM_MemoryFieldsSingleLine(benchmark::State& state) {
  const bool figures = state.range(0) != 0;
  write_file(kDump, single_line_dump(1 << 20, figures));
  qvnml_device_t* gpu = first_gpu();
  for (auto _ : state) {
    qvnml_field_value_t used = {QVNML_FI_MEM_SYS_USED, 0, 0};
    qvnml_device_get_field_values(gpu, 1, &used);
    if ((used.status == QVNML_SUCCESS) != figures) state.SkipWithError("unexpected outcome");
  }
  qvnml_shutdown();
}
BENCHMARK(BM_MemoryFieldsSingleLine)->Apply(with_and_without_figures);

// For comparison: the memory pattern run over the whole of such a line (the
// library's own extraction), which costs the square of the line's length.
void BM_PatternOverWholeSingleLine(benchmark::State& state) {
  const std::string line = single_line_dump(static_cast<size_t>(state.range(0)), false);
  qvnml_set_console(-1);
  char* entries[5];
  for (auto _ : state) {
    empty_log(state);
    if (pick_regex(line.c_str(), kMemoryPattern, 4, entries) == 0) state.SkipWithError("a match");
  }
}
BENCHMARK(BM_PatternOverWholeSingleLine)
    ->RangeMultiplier(2)
    ->Range(16 << 10, 128 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
