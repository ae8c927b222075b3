// top's sampler: a thread of its own that reads the chosen GPUs every
// interval, each with a deadline (the interval), and publishes what it
// read as a sample. The screen only ever takes the latest sample, so a GPU
// that hangs holds up neither the drawing nor the other GPUs: its reading
// is marked timed out until it answers again.
#ifndef QVNSMI_TOP_SAMPLER_H_
#define QVNSMI_TOP_SAMPLER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline_reader.h"
#include "gpu_reading.h"

namespace qvnsmi {

// What a history graph shows.
enum class Graph { kUtilisation, kTemperature, kPower };
constexpr size_t kGraphs = 3;

// The points of the history kept per GPU and graph, oldest first: enough
// for the widest screen, ten minutes at the default interval.
constexpr size_t kHistoryPoints = 600;

// A process of a GPU, with the user it runs as.
struct TopProcess {
  uint32_t gpu = 0;
  uint32_t pid = 0;
  std::string user;        // the name of its real uid, the uid when it has none, "?" when gone
  int64_t gpu_memory = 0;  // bytes
  std::string name;
};

// One GPU of a sample.
struct TopGpu {
  qvntools::GpuReading reading;
  // When it last answered, and whether it ever has.
  std::chrono::steady_clock::time_point answered_at{};
  bool answered = false;
  // Utilisation (%), temperature (C) and power (W), oldest first; NaN
  // where the value was missing.
  std::array<std::deque<double>, kGraphs> history;
};

struct TopSample {
  uint64_t number = 0;  // samples taken; 0 before the first
  double interval = 1;  // seconds, the interval it was taken at
  std::vector<TopGpu> gpus;
  std::vector<TopProcess> processes;  // every GPU's, as listed
};

class TopSampler {
 public:
  // Starts reading at once. The thread and the readers' workers inherit
  // the caller's signal mask.
  TopSampler(const std::vector<qvntools::GpuRef>& gpus, double interval);
  ~TopSampler();
  TopSampler(const TopSampler&) = delete;
  TopSampler& operator=(const TopSampler&) = delete;

  // The latest sample (number 0, with no GPUs, before the first one is
  // complete).
  std::shared_ptr<const TopSample> latest() const;
  // The interval from the next reading on; the wait for it starts afresh.
  void set_interval(double seconds);
  double interval() const;
  // Ends the thread without waiting for a GPU that hangs.
  void stop();
  // GPUs whose worker is still inside a library call: while there is one,
  // the library must not be shut down.
  size_t stuck() const { return reader_.stuck(); }
  // Waits at most this long for the workers' reads under way to end; true
  // when none is left inside the library.
  bool idle_within(std::chrono::milliseconds wait) const;

 private:
  void run();
  // Adds a reading to the history and the processes of the next sample.
  void take(std::vector<qvntools::GpuReading> readings, TopSample* next);
  const std::string& user_of(uint32_t pid);

  qvntools::DeadlineReader reader_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the interval changed, or the end
  double interval_;
  bool stopping_ = false;
  std::shared_ptr<const TopSample> latest_;
  // The sampler thread's own: the sample it builds on, and user names by uid.
  TopSample current_;
  std::map<uint32_t, std::string> users_;
  std::thread thread_;
};

}  // namespace qvnsmi

#endif  // QVNSMI_TOP_SAMPLER_H_
