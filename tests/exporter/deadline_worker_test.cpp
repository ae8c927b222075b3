// The deadline worker of tools/common on its own, with a job that waits at
// a gate the test opens: one run at a time shared by every caller, a caller
// that gives up at its deadline, a late answer dropped rather than handed
// to the next caller, cancellation, a worker left inside its job, and the
// worker's descriptor table of its own.
#include "deadline_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qvntools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each run of the job passes the gate once the test lets one through, and
// answers its run's number.
class Gate {
 public:
  int pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
    --waiting_;
    return ++runs_;
  }
  void open_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  // Waits until a run waits at the gate.
  void wait_for_run() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int waiting_ = 0;
  int runs_ = 0;
};

std::function<int()> job_at(const std::shared_ptr<Gate>& gate) {
  return [gate] { return gate->pass(); };
}

Clock::time_point in(milliseconds wait) {
  return Clock::now() + wait;
}

TEST(DeadlineWorkerTest, CallersShareTheRunGoingOn) {
  auto gate = std::make_shared<Gate>();
  DeadlineWorker<int> worker(job_at(gate));
  const uint64_t first = worker.start();
  gate->wait_for_run();
  EXPECT_TRUE(worker.busy());
  const uint64_t second = worker.start();  // no second run while one goes on
  EXPECT_EQ(second, first);
  gate->open_once();
  EXPECT_EQ(worker.wait(first, in(milliseconds(5000))), 1);
  EXPECT_EQ(worker.wait(second, in(milliseconds(5000))), 1);
  EXPECT_EQ(gate->runs(), 1);
  EXPECT_FALSE(worker.busy());
}

TEST(DeadlineWorkerTest, CallerGivesUpAtItsDeadlineAndTheLateAnswerIsDropped) {
  auto gate = std::make_shared<Gate>();
  DeadlineWorker<int> worker(job_at(gate));
  const uint64_t first = worker.start();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(worker.wait(first, in(milliseconds(50))), std::nullopt);
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  gate->open_once();  // the first run answers, with nobody waiting
  while (worker.busy()) std::this_thread::sleep_for(milliseconds(1));
  // The next caller starts a run of its own and does not get the late
  // answer of the first.
  const uint64_t second = worker.start();
  EXPECT_GT(second, first);
  EXPECT_EQ(worker.wait(second, in(milliseconds(50))), std::nullopt);
  gate->open_once();
  EXPECT_EQ(worker.wait(second, in(milliseconds(5000))), 2);
}

TEST(DeadlineWorkerTest, CancelWakesEveryWaiterAtOnce) {
  auto gate = std::make_shared<Gate>();
  DeadlineWorker<int> worker(job_at(gate));
  const uint64_t ticket = worker.start();
  std::optional<int> got = 7;
  std::thread waiter([&] { got = worker.wait(ticket, in(milliseconds(10000))); });
  gate->wait_for_run();
  const Clock::time_point start = Clock::now();
  worker.cancel();
  waiter.join();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(worker.wait(worker.start(), in(milliseconds(10000))), std::nullopt);
  gate->open_once();
  gate->open_once();
}

TEST(DeadlineWorkerTest, WorkerStuckInItsJobIsLeftToEndByItself) {
  auto gate = std::make_shared<Gate>();
  const Clock::time_point start = Clock::now();
  {
    DeadlineWorker<int> worker(job_at(gate));
    worker.start();
    gate->wait_for_run();
  }
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  // The job ends on its own thread, into what it owns.
  gate->open_once();
  while (gate->runs() == 0) std::this_thread::sleep_for(milliseconds(1));
}

// What descriptor `fd` of the calling thread's table names ("" when none).
std::string named(int fd) {
  char target[256] = {};
  const std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Which descriptors a job sees, and the one it opens and leaves open.
struct Seen {
  bool before = false;  // the caller's, open before the worker started
  bool after = false;   // the caller's, opened after
  int opened = -1;
};

// A reader whose first run begins with it hands that run to its first
// read, even when the run ended before the read: reading again would open
// every node twice.
TEST(DeadlineReaderTest, RunBegunWithTheReaderAnswersItsFirstRead) {
  auto gate = std::make_shared<Gate>();
  GpuReadJobs jobs{[gate](const GpuRef&) {
                     GpuReading reading;
                     reading.index = static_cast<uint32_t>(gate->pass());
                     return reading;
                   },
                   [](const GpuRef&) { return GpuReading{}; }};
  DeadlineReader reader({GpuRef{0, nullptr}}, jobs, FirstRun::kAtOnce);
  gate->wait_for_run();
  gate->open_once();
  for (int i = 0; i < 200 && reader.stuck() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(reader.stuck(), 0u);
  gate->open_once();  // lets a second run through, should read() start one
  const std::vector<GpuReading> readings = reader.read(in(milliseconds(2000)));
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].index, 1u);
  EXPECT_EQ(gate->runs(), 1);
  // The next read is a run of its own.
  EXPECT_EQ(reader.read(in(milliseconds(2000)))[0].index, 2u);
}

TEST(DeadlineWorkerTest, WorkerHasADescriptorTableOfItsOwn) {
  if (!kOwnDescriptorTables) GTEST_SKIP() << "this build's workers share the process's table";
  const int before = memfd_create("before", MFD_CLOEXEC);
  ASSERT_GE(before, 0);
  const std::string before_name = named(before);
  int after = -1;
  std::string after_name;
  DeadlineWorker<Seen> worker([&] {
    Seen seen;
    seen.before = named(before) == before_name;
    seen.after = !after_name.empty() && named(after) == after_name;
    seen.opened = memfd_create("job", MFD_CLOEXEC);
    return seen;
  });
  after = memfd_create("after", MFD_CLOEXEC);
  ASSERT_GE(after, 0);
  after_name = named(after);
  const std::optional<Seen> seen = worker.wait(worker.start(), in(milliseconds(5000)));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->before) << "what was open at the start is the worker's too";
  EXPECT_FALSE(seen->after) << "what the caller opens later is not";
  ASSERT_GE(seen->opened, 0);
  EXPECT_EQ(named(seen->opened).find("memfd:job"), std::string::npos)
      << "what the job opens is not the caller's";
  ::close(before);
  ::close(after);
}

}  // namespace
}  // namespace qvntools
