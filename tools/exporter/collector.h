// One scrape of every GPU: each reading taken afresh through the library,
// turned into Prometheus metrics in base units, with the values that could
// not be read left out and counted.
#ifndef QVN_TOOLS_EXPORTER_COLLECTOR_H_
#define QVN_TOOLS_EXPORTER_COLLECTOR_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "gpu_reading.h"
#include "prometheus_text.h"
#include "qvnml.h"

namespace qvnexporter {

struct CollectorOptions {
  bool processes = true;  // per-process GPU memory
  size_t max_processes = 64;  // process series per GPU, at most
};

class Collector {
 public:
  // The GPUs in index order (the handles of qvnml_init's discovery).
  Collector(const std::vector<qvnml_device_t*>& gpus, CollectorOptions options);

  // Reads every GPU and renders the metrics. Never fails as a whole: what a
  // GPU does not answer is left out and counted. Safe to call from several
  // threads at once.
  std::string scrape();

 private:
  // A value that could not be read, for qvngpu_read_errors_total.
  struct Failure {
    uint32_t gpu;
    std::string bus_id;
    std::string field;
    qvntools::Reason reason;
    bool operator<(const Failure& other) const {
      return std::tie(gpu, bus_id, field, reason) <
             std::tie(other.gpu, other.bus_id, other.field, other.reason);
    }
  };

  void add_gpu(const qvntools::GpuReading& reading, Exposition* out,
               std::vector<Failure>* failures);
  void add_processes(const qvntools::GpuReading& reading, const Labels& gpu_labels,
                     Exposition* out);
  // Adds this scrape's failures to the counts and renders every count.
  void add_read_errors(const std::vector<Failure>& failures, Exposition* out);

  const std::vector<qvntools::GpuRef> gpus_;
  const CollectorOptions options_;
  std::mutex errors_mutex_;
  // Bounded: at most one count per GPU, field and reason.
  std::map<Failure, uint64_t> errors_;
  // Bounded: one count per GPU.
  std::map<uint32_t, uint64_t> processes_left_out_;
};

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_COLLECTOR_H_
