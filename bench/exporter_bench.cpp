// Cost of one scrape of the two GPUs of the built-in machine, against the
// library calls alone that it makes. On the virtual GPU's plain files, so
// that the driver model's own cost does not hide the exporter's:
//   build/sim/qvnsim run --plain -- build/bench/exporter_bench
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "collector.h"
#include "gpu_reading.h"
#include "http_server.h"
#include "qvnml.h"

namespace {

const std::vector<qvnml_device_t*>& gpus() {
  static const std::vector<qvnml_device_t*> handles = [] {
    qvnml_set_console(STDERR_FILENO);
    qvnml_set_trace_log(nullptr);
    qvnml_init();
    return qvntools::all_gpus();
  }();
  return handles;
}

// What a scrape asks of the library, called directly: every field value,
// the processes, the identity texts of each GPU, the driver's version once.
void BM_LibraryCalls(benchmark::State& state) {
  std::vector<qvnml_field_value_t> values(QVNML_FI_COUNT);
  std::vector<qvnml_process_info_t> processes(64);
  char text[256];
  for (auto _ : state) {
    qvnml_driver_version_t version;
    benchmark::DoNotOptimize(qvnml_device_get_driver_version(gpus()[0], &version));
    for (qvnml_device_t* gpu : gpus()) {
      for (uint32_t f = 0; f < QVNML_FI_COUNT; ++f) values[f].field = f;
      benchmark::DoNotOptimize(qvnml_device_get_field_values(gpu, QVNML_FI_COUNT, values.data()));
      uint32_t count = static_cast<uint32_t>(processes.size());
      benchmark::DoNotOptimize(qvnml_device_get_processes(gpu, &count, processes.data()));
      qvnml_pci_info_t pci;
      benchmark::DoNotOptimize(qvnml_device_get_name(gpu, text, sizeof text));
      benchmark::DoNotOptimize(qvnml_device_get_pci_info(gpu, &pci));
      benchmark::DoNotOptimize(qvnml_device_get_serial(gpu, text));
      benchmark::DoNotOptimize(qvnml_device_get_vbios_version(gpu, text));
      benchmark::DoNotOptimize(qvnml_device_get_fw_ver(gpu, text));
    }
  }
  state.counters["gpus"] = static_cast<double>(gpus().size());
}
BENCHMARK(BM_LibraryCalls)->Unit(benchmark::kMicrosecond);

// The exporter's scrape: the same calls, the metrics in base units, the
// text rendered.
void BM_Scrape(benchmark::State& state) {
  qvnexporter::Collector collector(gpus(), {});
  size_t bytes = 0;
  for (auto _ : state) bytes = collector.scrape().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 when the kernel gave none.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// A whole request as Prometheus makes it: a new loopback connection, GET,
// the answer read; /metrics is a scrape, / the short page (what HTTP alone
// costs).
void http_get(benchmark::State& state, const char* path) {
  qvnexporter::Collector collector(gpus(), {});
  qvnexporter::MetricsServer server(collector);
  const int port = free_port();
  std::string error;
  if (!server.start({"127.0.0.1", port}, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  httplib::Client client("127.0.0.1", port);
  double inside = 0;
  for (auto _ : state) {
    auto res = client.Get(path);
    if (!res || res->status != 200) state.SkipWithError("no answer");
    static const std::string kDuration = "\nqvngpu_exporter_scrape_duration_seconds ";
    const size_t at = res->body.find(kDuration);
    if (at != std::string::npos) inside += std::stod(res->body.substr(at + kDuration.size()));
  }
  state.counters["scrape_us"] =
      benchmark::Counter(inside * 1e6, benchmark::Counter::kAvgIterations);
  server.stop();
}
BENCHMARK_CAPTURE(http_get, scrape, "/metrics")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(http_get, page, "/")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
