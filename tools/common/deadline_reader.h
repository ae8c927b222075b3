// Reading GPUs with a deadline: a read of the driver's files can block for
// as long as the GPU behind them hangs, so each GPU is read on a worker of
// its own and the caller waits for each only until its deadline. At most
// one read per GPU is ever outstanding: a caller that finds its GPU still
// being read waits on that read instead of starting another, and an answer
// that comes after everyone stopped waiting is dropped when the next read
// starts (one result is kept, never a queue).
//
// Each worker has a descriptor table of its own, a copy of the process's
// taken when the worker starts (see own_descriptor_table): what a job opens
// is the worker's alone, and what was open at the start (standard input,
// output and error, the library's console) stays open for the worker. A
// program therefore starts its workers before it opens descriptors that it
// closes again while they run (sockets, files it writes), and sets the
// library's console before.
#ifndef QVN_TOOLS_DEADLINE_READER_H_
#define QVN_TOOLS_DEADLINE_READER_H_

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gpu_reading.h"
#include "stop_signals.h"

namespace qvntools {

// Gives the calling thread a descriptor table of its own (a copy of the
// one it shared); where that is forbidden, the thread goes on sharing.
void own_descriptor_table() noexcept;

// ThreadSanitizer keys descriptors by their number for the whole process:
// the same number in two workers' tables would look to it like one
// descriptor used without synchronisation. Built with it, the workers
// share the process's table, as where unshare is forbidden.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kOwnDescriptorTables = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kOwnDescriptorTables = false;
#else
inline constexpr bool kOwnDescriptorTables = true;
#endif
#else
inline constexpr bool kOwnDescriptorTables = true;
#endif

using Deadline = std::chrono::steady_clock::time_point;

// How a worker's constructor ends: once the worker has its descriptor
// table, or at once, the caller then calling await_table() before it opens
// any descriptor (so that several workers take their tables side by side).
enum class WorkerStart { kAwaitTable, kDeferTable };

// One worker thread that runs a job, one run at a time, for callers that
// each wait for its result until a deadline of their own.
template <typename Result>
class DeadlineWorker {
 public:
  explicit DeadlineWorker(std::function<Result()> job, WorkerStart how = WorkerStart::kAwaitTable)
      : state_(std::make_shared<State>()) {
    state_->job = std::move(job);
    // The thread holds the state: a worker left inside its job when the
    // object goes touches nothing freed. It starts with the stop signals
    // blocked: they are the main thread's to take, and one delivered to a
    // worker would end the tool by their default action mid-output.
    const sigset_t stops = stop_signals();
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &stops, &old_mask);
    thread_ = std::thread([state = state_] { work(*state); });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (how == WorkerStart::kAwaitTable) await_table();
  }
  // Ends the worker: joined when idle; a worker still in its job is left to
  // end by itself, and the library must then not be shut down while it runs.
  ~DeadlineWorker() {
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
      state_->cancelled = true;
      idle = state_->started == state_->finished;
    }
    state_->wake.notify_all();
    state_->done.notify_all();
    if (idle) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  DeadlineWorker(const DeadlineWorker&) = delete;
  DeadlineWorker& operator=(const DeadlineWorker&) = delete;

  // Returns once the worker has its descriptor table, a copy of the
  // caller's at this moment or earlier: nothing the caller opens from then
  // on is held by the worker.
  void await_table() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done.wait(lock, [this] { return state_->own_table; });
  }

  // Starts a run unless one is going on; the ticket of the run that will
  // answer the caller.
  uint64_t start() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started == state_->finished) {
      ++state_->started;
      state_->result.reset();  // a late answer nobody took
      state_->wake.notify_one();
    }
    return state_->started;
  }

  // The result of the run of the ticket when it ends before the deadline;
  // nothing when it does not, or once cancelled.
  std::optional<Result> wait(uint64_t ticket, Deadline deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done.wait_until(lock, deadline,
                            [&] { return state_->cancelled || state_->finished >= ticket; });
    if (state_->cancelled || state_->finished < ticket) return std::nullopt;
    return state_->result;
  }

  // Wakes every caller waiting now, and makes later waits return at once.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->done.notify_all();
  }

  // True while the job runs.
  bool busy() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started != state_->finished;
  }

 private:
  struct State {
    std::function<Result()> job;
    std::mutex mutex;
    std::condition_variable wake;  // a run was asked for, or the end
    std::condition_variable done;  // a run ended, or waits are cancelled
    uint64_t started = 0;          // runs asked for; at most one ahead of finished
    uint64_t finished = 0;
    std::optional<Result> result;  // of the run `finished`
    bool cancelled = false;
    bool stopping = false;
    bool own_table = false;  // the worker has its descriptor table
  };

  static void work(State& state) {
    own_descriptor_table();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.own_table = true;
    state.done.notify_all();
    while (true) {
      state.wake.wait(lock, [&] { return state.stopping || state.started != state.finished; });
      if (state.started == state.finished) return;  // stopping, and idle
      lock.unlock();
      Result result = state.job();
      lock.lock();
      state.result = std::move(result);
      state.finished = state.started;
      state.done.notify_all();
      if (state.stopping) return;
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// How a GPU is read on its worker, and the reading that stands for it when
// it does not answer in time (which must not ask the GPU anything).
struct GpuReadJobs {
  std::function<GpuReading(const GpuRef&)> read;
  std::function<GpuReading(const GpuRef&)> late;
};

// When a DeadlineReader reads first: at its first read(), or at once, for a
// program that reads as soon as it has the reader (the first read() then
// waits for the run under way).
enum class FirstRun { kOnRead, kAtOnce };

// The deadline readers of a set of GPUs: one worker per GPU, and one for
// the driver's version, which belongs to the driver as a whole.
class DeadlineReader {
 public:
  // Each GPU read by read_gpu, timed_out_reading when late.
  DeadlineReader(const std::vector<GpuRef>& gpus, ReadOptions options,
                 FirstRun first = FirstRun::kOnRead);
  // Each GPU read by jobs.read, jobs.late when late; no driver's version.
  DeadlineReader(const std::vector<GpuRef>& gpus, GpuReadJobs jobs,
                 FirstRun first = FirstRun::kOnRead);

  // Reads every GPU at once, each until the deadline: the reading of each
  // GPU in the order given; one that did not answer in time is its
  // timed_out_reading. The driver's version, when asked for, is given to
  // every reading, kTimeout when the driver did not give it in time. Safe
  // from several threads at once: they share the runs.
  std::vector<GpuReading> read(Deadline deadline);
  // Every waiting read() returns at once, and later ones do not wait.
  void cancel();
  // GPUs (and the driver's version) whose worker is inside a library call.
  size_t stuck() const;

 private:
  std::vector<GpuRef> gpus_;
  std::function<GpuReading(const GpuRef&)> late_;
  std::vector<std::unique_ptr<DeadlineWorker<GpuReading>>> gpu_workers_;
  std::unique_ptr<DeadlineWorker<TextValue>> driver_worker_;  // null unless asked for
  // Runs were begun with the reader and no read() has taken them yet.
  std::atomic<bool> first_run_pending_{false};

  void begin(FirstRun first);
};

}  // namespace qvntools

#endif  // QVN_TOOLS_DEADLINE_READER_H_
