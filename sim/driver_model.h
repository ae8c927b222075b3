// The driver model: the live state of a scenario's files as the qvngpu
// driver would keep it. Reads show the current value whole, writes replace
// it as a sysfs store does, refusals and failures come as the scenario
// says, and every access is counted for tests to inspect. serve_driver
// serves it over FUSE from a pool of threads, so every method takes the
// model's lock; a read's delay is waited out with the lock released.
#ifndef QVNSIM_DRIVER_MODEL_H_
#define QVNSIM_DRIVER_MODEL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "scenario.h"

namespace qvnsim {

using Clock = std::chrono::steady_clock;

struct WriteRecord {
  std::string data;  // the bytes as the caller wrote them
  Clock::time_point when;
  int result;  // bytes stored, or -errno
};

struct StatisticsRequest {
  uint32_t kind;
  uint32_t size;
  pid_t caller;
  int result;
  std::string node;  // the DRM node it was made on
};

struct AccessCounts {
  int opens = 0;
  int reads = 0;
  int writes = 0;
};

class DriverModel {
 public:
  explicit DriverModel(const Scenario& scenario, bool live = false);

  // ---- served to the kernel (all return 0 or -errno) ----
  int getattr(const std::string& path, struct stat* out);
  int list(const std::string& path, std::vector<std::string>* out_names);
  int readlink(const std::string& path, std::string* out_target);
  int open(const std::string& path, int flags, uint64_t* out_handle);
  // *out_delay: how long the answer must wait (the node's delay_ms).
  int read(uint64_t handle, char* buf, size_t size, off_t offset,
           std::chrono::milliseconds* out_delay);
  // Waits out a read's delay; returns early, true, once stop() was called,
  // and false as soon as `interrupted` says the caller gave up.
  bool wait_out(std::chrono::milliseconds delay, const std::function<bool()>& interrupted);
  // Ends every wait: the server is going down.
  void stop();
  int write(uint64_t handle, const char* buf, size_t size);
  void release(uint64_t handle);
  // The driver-private statistics request; `arg` is the 16-byte argument.
  int statistics_request(const std::string& path, unsigned int cmd, const void* arg, pid_t caller);

  // ---- for tests, through the control socket ----
  AccessCounts counts(const std::string& path) const;
  std::string content(const std::string& path) const;
  std::vector<WriteRecord> writes(const std::string& path) const;
  std::vector<StatisticsRequest> statistics_requests() const;
  // Changes a node while the machine runs (the next read shows it).
  void set_content(const std::string& path, const std::string& bytes);
  // Replaces the answers of the statistics request (the next request gets them).
  void set_statistics(Statistics statistics);

 private:
  struct Live {
    Node node;
    AccessCounts counts;
    std::vector<WriteRecord> writes;
    size_t reads_from_start = 0;
    size_t opens_of_sequence = 0;
    Clock::time_point last_drift{};
  };
  struct OpenFile {
    std::string path;
    std::string shown;          // what the last read from the start showed
    size_t sequence_index = 0;  // the element of the node's sequence this open shows
  };

  Live* find(const std::string& path);
  const Live* find(const std::string& path) const;
  std::string render(Live& live, const OpenFile& file);
  int read_locked(uint64_t handle, char* buf, size_t size, off_t offset,
                  std::chrono::milliseconds* out_delay);
  int answer_gpu_statistics(const Statistics& stats, uint64_t addr, pid_t caller);
  int answer_process_statistics(const Statistics& stats, uint64_t addr, uint32_t size,
                                pid_t caller);

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Live> nodes_;
  std::map<uint64_t, OpenFile> open_files_;
  uint64_t next_handle_ = 1;
  Statistics statistics_;
  std::map<std::string, Statistics> card_statistics_;
  std::vector<StatisticsRequest> requests_;
  bool live_;
  std::minstd_rand random_{20261222};
};

}  // namespace qvnsim

#endif  // QVNSIM_DRIVER_MODEL_H_
