// qvnsmi top's units below the terminal: the sampler on the virtual GPU
// (a hung GPU holds up neither the samples nor the end), and the screen
// model at every terminal size (each line exactly the width, the help line
// last, the selection in view).
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <deque>
#include <thread>

#include "gpu_test.h"
#include "top_sampler.h"
#include "top_screen.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvntest::GpuTest;

std::vector<qvntools::GpuRef> gpu_refs() {
  std::vector<qvntools::GpuRef> gpus;
  const std::vector<qvnml_device_t*> handles = qvntools::all_gpus();
  for (uint32_t i = 0; i < handles.size(); ++i) gpus.push_back({i, handles[i]});
  return gpus;
}

// The first sample for which `done` holds, or the latest one after the wait.
template <typename Done>
std::shared_ptr<const qvnsmi::TopSample> sample_when(const qvnsmi::TopSampler& sampler,
                                                     Clock::duration wait, Done done) {
  const auto deadline = Clock::now() + wait;
  std::shared_ptr<const qvnsmi::TopSample> sample = sampler.latest();
  while (!done(*sample) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sample = sampler.latest();
  }
  return sample;
}

std::shared_ptr<const qvnsmi::TopSample> sample_numbered(const qvnsmi::TopSampler& sampler,
                                                         uint64_t number) {
  return sample_when(sampler, std::chrono::seconds(1),
                     [&](const qvnsmi::TopSample& sample) { return sample.number >= number; });
}

TEST_F(GpuTest, TopSamplerKeepsItsIntervalWhileAGpuHangsAndStopsWithoutIt) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Far longer than the interval and the wait below: GPU 1 hangs for the
  // sampler throughout.
  scenario.at(qvntest::kHwmon1 + "/temp1_input").delay_ms = 2000;
  boot(scenario);
  ASSERT_EQ(qvnml_init(), QVNML_SUCCESS);
  {
    qvnsmi::TopSampler sampler(gpu_refs(), 0.1);
    // Four samples, one at least with GPU 0's answer (under valgrind a
    // reading of GPU 0 may miss the interval too), well before GPU 1's.
    const auto sample =
        sample_when(sampler, std::chrono::milliseconds(1500), [](const qvnsmi::TopSample& s) {
          return s.number >= 4 && s.gpus.size() == 2 && s.gpus[0].answered;
        });
    ASSERT_GE(sample->number, 4u) << "samples stopped coming while GPU 1 hangs";
    ASSERT_EQ(sample->gpus.size(), 2u);
    ASSERT_TRUE(sample->gpus[0].answered);
    EXPECT_TRUE(sample->gpus[1].reading.timed_out);
    EXPECT_FALSE(sample->gpus[1].answered);
    // Every reading added a point to each graph; GPU 1's are all missing.
    const std::deque<double>& temperatures = sample->gpus[0].history[1];
    EXPECT_EQ(temperatures.size(), sample->number);
    EXPECT_NE(std::find(temperatures.begin(), temperatures.end(), 45.0), temperatures.end());
    for (double point : sample->gpus[1].history[1]) EXPECT_TRUE(std::isnan(point));
    // GPU 1's processes are not known.
    for (const qvnsmi::TopProcess& process : sample->processes) EXPECT_EQ(process.gpu, 0u);

    const auto start = Clock::now();
    sampler.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GE(sampler.stuck(), 1u);  // GPU 1's worker, still in the driver
    // A worker inside the driver must not meet the library's shutdown: the
    // tool ends without one; here its late answer is waited for.
    ASSERT_TRUE(sampler.idle_within(std::chrono::seconds(5)));
  }
  qvnml_shutdown();
}

TEST_F(GpuTest, TopSamplerTakesANewIntervalAtOnce) {
  boot();
  ASSERT_EQ(qvnml_init(), QVNML_SUCCESS);
  qvnsmi::TopSampler sampler(gpu_refs(), 60);
  ASSERT_EQ(sample_numbered(sampler, 1)->number, 1u);
  sampler.set_interval(0.1);
  EXPECT_GE(sample_numbered(sampler, 3)->number, 3u);
  EXPECT_EQ(sampler.latest()->interval, 0.1);
  sampler.stop();
  ASSERT_TRUE(sampler.idle_within(std::chrono::seconds(5)));
  qvnml_shutdown();
}

// A sample of `count` GPUs with a few points of history and processes.
qvnsmi::TopSample fake_sample(size_t count) {
  qvnsmi::TopSample sample;
  sample.number = 5;
  sample.interval = 1;
  for (size_t i = 0; i < count; ++i) {
    qvnsmi::TopGpu gpu;
    gpu.reading.index = static_cast<uint32_t>(i);
    gpu.reading.name = {qvntools::Reason::kNone, i % 2 ? "QVN \u6771\u4eac A0" : "QVN TARVO A0"};
    for (auto& value : gpu.reading.numbers) value = {qvntools::Reason::kNone, 1};
    gpu.reading.processes_reason = qvntools::Reason::kNone;
    gpu.reading.timed_out = i == 3;
    for (auto& points : gpu.history) points = {10, 20, std::nan(""), 40};
    sample.gpus.push_back(gpu);
    sample.processes.push_back({static_cast<uint32_t>(i), 100 + static_cast<uint32_t>(i), "root",
                                int64_t{1} << 20, "worker \u00e9"});
  }
  return sample;
}

// The screen measures texts in the terminal's encoding, as top sets it.
class TopScreen : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8")); }
};

TEST_F(TopScreen, EveryLineIsTheWidthAndTheSelectionIsInViewAtEverySize) {
  for (size_t gpus : {0, 1, 2, 16}) {
    const qvnsmi::TopSample sample = fake_sample(gpus);
    for (int rows : {1, 2, 3, 5, 8, 12, 24, 40, 60}) {
      for (int cols : {10, 40, 79, 80, 81, 132, 200}) {
        for (bool help : {false, true}) {
          qvnsmi::TopView view;
          view.gpu = 9;  // the screen keeps it to the GPUs there are
          view.help = help;
          const qvnsmi::Screen screen =
              qvnsmi::build_screen(sample, &view, {rows, cols}, true, Clock::now());
          SCOPED_TRACE(testing::Message() << gpus << " GPUs, " << rows << "x" << cols);
          ASSERT_EQ(screen.size(), static_cast<size_t>(rows));
          for (const qvnsmi::ScreenLine& line : screen) {
            EXPECT_EQ(qvnsmi::display_width(line.text), static_cast<size_t>(cols)) << line.text;
          }
          EXPECT_EQ(screen.back().text.substr(0, 6), std::string("q quit").substr(0, cols));
          if (gpus == 0) continue;
          EXPECT_EQ(view.gpu, std::min<size_t>(9, gpus - 1));
          const std::string selected = ">" + qvnsmi::fit_right(std::to_string(view.gpu), 3);
          const bool shown = std::any_of(screen.begin(), screen.end(), [&](const auto& line) {
            return line.text.compare(0, selected.size(), selected) == 0;
          });
          // The selected GPU is in view wherever GPU rows fit.
          if (!help && rows >= 8) {
            EXPECT_TRUE(shown);
          }
        }
      }
    }
  }
}

TEST_F(TopScreen, TextsAreFittedByDisplayWidth) {
  struct Row {
    const char* text;
    size_t width;
    const char* fitted;
  };
  const Row rows[] = {
      {"abc", 5, "abc  "},
      {"abcdef", 3, "abc"},
      {"\u6771\u4eac", 4, "\u6771\u4eac"},  // two wide characters
      {"\u6771\u4eac", 3, "\u6771 "},       // never half of one
      {"e\u0301x", 3, "e\u0301x "},         // a combining accent takes no column
      {"\xff"
       "a",
       3,
       "\xff"
       "a "},  // a byte the locale does not decode: one column
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qvnsmi::fit(row.text, row.width), row.fitted) << row.text;
  }
  EXPECT_EQ(qvnsmi::fit_right("\u6771", 4), "  \u6771");
}

TEST_F(TopScreen, ProcessesSortByMemoryPidOrName) {
  const std::vector<qvnsmi::TopProcess> processes = {
      {0, 30, "root", 16, "b"}, {1, 10, "root", 48, "c"}, {0, 20, "root", 256, "a"}};
  auto pids = [&](qvnsmi::ProcessSort sort) {
    std::vector<uint32_t> out;
    for (const auto& process : qvnsmi::sorted_processes(processes, sort))
      out.push_back(process.pid);
    return out;
  };
  EXPECT_EQ(pids(qvnsmi::ProcessSort::kMemory), (std::vector<uint32_t>{20, 10, 30}));
  EXPECT_EQ(pids(qvnsmi::ProcessSort::kPid), (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(pids(qvnsmi::ProcessSort::kName), (std::vector<uint32_t>{20, 30, 10}));
}

}  // namespace
