#include "top_sampler.h"

#include <pwd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "field_display.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

using Clock = std::chrono::steady_clock;
using qvntools::GpuReading;
using qvntools::Reason;

// The fields of the graphs, in the order of Graph.
constexpr const char* kGraphFields[kGraphs] = {"utilization.gpu", "temperature.gpu", "power.draw"};

// User names looked up at most this many at a time: the map is cleared
// when it would grow past it.
constexpr size_t kUsersKept = 256;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The value of a graph's field in display units, NaN when missing.
double graph_point(const GpuReading& reading, Graph graph) {
  const qvntools::FieldSpec& spec = field(kGraphFields[static_cast<size_t>(graph)]);
  const qvntools::FieldValue value = qvntools::value_of(reading, spec);
  return value.reason == Reason::kNone ? display_value(spec, value.number) : std::nan("");
}

// The real uid of a process, from its status; false when it has gone.
bool real_uid(uint32_t pid, uint32_t* out) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) return std::sscanf(line.c_str(), "Uid: %u", out) == 1;
  }
  return false;
}

std::string user_name(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return printable(found->pw_name);
  }
  return std::to_string(uid);
}

}  // namespace

TopSampler::TopSampler(const std::vector<qvntools::GpuRef>& gpus, double interval)
    : reader_(gpus,
              [] {
                qvntools::ReadOptions options;
                options.processes = true;
                options.driver_version = false;  // not shown
                options.device_id = false;       // not shown
                return options;
              }()),
      interval_(interval) {
  auto none_yet = std::make_shared<TopSample>();
  none_yet->interval = interval;
  latest_ = std::move(none_yet);
  current_.gpus.resize(gpus.size());
  thread_ = std::thread([this] { run(); });
}

TopSampler::~TopSampler() {
  stop();
}

std::shared_ptr<const TopSample> TopSampler::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

void TopSampler::set_interval(double seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = seconds;
  }
  wake_.notify_all();
}

double TopSampler::interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

void TopSampler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reader_.cancel();  // a wait for a hung GPU ends now
  if (thread_.joinable()) thread_.join();
}

bool TopSampler::idle_within(std::chrono::milliseconds wait) const {
  const Clock::time_point deadline = Clock::now() + wait;
  while (reader_.stuck() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each reading waits for every GPU until the interval ends; the next one
// starts then, or at once when a GPU held this one up to its deadline.
void TopSampler::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const double interval = interval_;
    const Clock::time_point start = Clock::now();
    lock.unlock();
    std::vector<GpuReading> readings = reader_.read(start + seconds(interval));
    take(std::move(readings), &current_);
    current_.interval = interval;
    auto sample = std::make_shared<const TopSample>(current_);
    lock.lock();
    if (stopping_) break;
    latest_ = std::move(sample);
    // A new interval ends this wait: the next reading keeps to it.
    wake_.wait_until(lock, start + seconds(interval),
                     [&] { return stopping_ || interval_ != interval; });
  }
}

void TopSampler::take(std::vector<GpuReading> readings, TopSample* next) {
  const Clock::time_point now = Clock::now();
  ++next->number;
  next->processes.clear();
  for (size_t i = 0; i < readings.size() && i < next->gpus.size(); ++i) {
    TopGpu& gpu = next->gpus[i];
    gpu.reading = std::move(readings[i]);
    if (!gpu.reading.timed_out) {
      gpu.answered = true;
      gpu.answered_at = now;
    }
    for (size_t g = 0; g < kGraphs; ++g) {
      std::deque<double>& points = gpu.history[g];
      points.push_back(graph_point(gpu.reading, static_cast<Graph>(g)));
      if (points.size() > kHistoryPoints) points.pop_front();
    }
    if (gpu.reading.processes_reason != Reason::kNone) continue;
    for (const qvnml_process_info_t& process : gpu.reading.processes) {
      next->processes.push_back({gpu.reading.index, process.pid, user_of(process.pid),
                                 process.gpu_memory, printable(process.name)});
    }
  }
}

const std::string& TopSampler::user_of(uint32_t pid) {
  static const std::string kGone = "?";
  uint32_t uid = 0;
  if (!real_uid(pid, &uid)) return kGone;
  auto found = users_.find(uid);
  if (found != users_.end()) return found->second;
  if (users_.size() >= kUsersKept) users_.clear();
  return users_.emplace(uid, user_name(uid)).first->second;
}

}  // namespace qvnsmi
