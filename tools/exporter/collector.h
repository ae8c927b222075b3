// One scrape of every GPU: each reading taken afresh through the library,
// turned into Prometheus metrics in base units, with the values that could
// not be read left out and counted.
#ifndef QVN_TOOLS_EXPORTER_COLLECTOR_H_
#define QVN_TOOLS_EXPORTER_COLLECTOR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "deadline_reader.h"
#include "gpu_reading.h"
#include "prometheus_text.h"
#include "qvnml.h"

namespace qvnexporter {

struct CollectorOptions {
  bool processes = true;  // per-process GPU memory
  // How long a collection waits for each GPU; one that has not answered by
  // then is down for this collection.
  std::chrono::milliseconds timeout{5000};
  // The pod and container of each process, from PROCFS/PID/cgroup; off,
  // no cgroup file is read.
  bool pods = false;
  std::string procfs = "/proc";
  // The maker's GPUs on the bus beyond what the library reads (its limit
  // of 16), counted once at start.
  size_t unread_gpus = 0;
};

// What the last collection found, for the health check.
struct CollectionSummary {
  bool collected = false;  // false until the first collection ends
  size_t gpus = 0;         // GPUs read
  size_t answered = 0;     // of them, those that answered (qvngpu_up 1)
};

class Collector {
 public:
  // The GPUs in index order (the handles of qvnml_init's discovery).
  Collector(const std::vector<qvnml_device_t*>& gpus, const CollectorOptions& options);

  // Reads every GPU and renders the metrics, within the timeout. Never
  // fails as a whole: what a GPU does not answer is left out and counted.
  // Safe to call from several threads at once.
  std::string scrape();
  size_t gpu_count() const { return gpus_.size(); }
  std::chrono::milliseconds timeout() const { return options_.timeout; }
  // The last collection's counts; never waits on a collection.
  CollectionSummary summary() const;
  // Ends every collection's wait now, and makes later ones wait for
  // nothing (the exporter is stopping).
  void cancel();
  // GPUs whose reader is still inside a library call: while there is one,
  // the library must not be shut down.
  size_t stuck() const;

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
               std::vector<Failure>* failures) const;
  // Counts this collection's timeouts and renders every GPU's count.
  void add_timeouts(const std::vector<qvntools::GpuReading>& readings, Exposition* out);
  void add_processes(const qvntools::GpuReading& reading, const Labels& gpu_labels,
                     Exposition* out) const;
  // Adds this scrape's failures to the counts and renders every count.
  void add_read_errors(const std::vector<Failure>& failures, Exposition* out);

  const std::vector<qvntools::GpuRef> gpus_;
  const CollectorOptions options_;
  // Bus identifiers of the GPUs, from the start-up facts: known for a GPU
  // that does not answer too.
  const std::vector<std::string> bus_ids_;
  qvntools::DeadlineReader reader_;
  mutable std::mutex counts_mutex_;
  // Bounded: at most one count per GPU, field and reason.
  std::map<Failure, uint64_t> errors_;
  std::vector<uint64_t> timeouts_;  // per GPU
  CollectionSummary summary_;
};

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_COLLECTOR_H_
