// The exporter under load: 100 scrapes a second for 60 s from 16 clients at
// once, each answer checked whole; its descriptors and resident memory
// sampled every second must stay flat from the 10th second on. The same
// with a debugfs file that cannot be read. Latencies are reported, not
// asserted.
//
// The exporter runs on the virtual GPU's plain files: the driver model
// answers each file request in one thread, and a scrape of two GPUs makes
// about a hundred file reads (some nine hundred requests), which caps the
// model itself below this rate on a busy machine. The plain files load the
// exporter, not the model.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 100;  // scrapes a second
constexpr int kSeconds = 60;
constexpr int kClients = 16;
constexpr int kFlatFrom = 10;  // seconds into the run
// The exporter reads each GPU, and the driver's version, on a reader of its
// own, each reading one file at a time.
constexpr int kReaders = 3;
// Resident memory may move by allocator noise, never by growth: a leak of
// even 100 bytes a scrape would add 5000 KiB over the 50 s watched.
constexpr long kRssSlackKib = 1024;

struct Usage {
  double at = 0;  // seconds into the run
  int files = 0;  // descriptors other than sockets
  int sockets = 0;
  long rss_kib = 0;
};

Usage usage_of(pid_t pid, double at) {
  Usage usage;
  usage.at = at;
  usage.rss_kib = resident_kib(pid);
  for (const std::string& target : descriptors_of(pid)) {
    (target.rfind("socket:", 0) == 0 ? usage.sockets : usage.files) += 1;
  }
  return usage;
}

// What the exporter holds once no client is connected: a second after the
// last connection was closed on the client's side, so that the exporter has
// seen each end and closed its side.
Usage quiet_usage(pid_t pid, double at) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return usage_of(pid, at + 1);
}

// What every answer must hold: the families and series of the first one.
struct Shape {
  std::set<std::string> families;
  size_t samples = 0;
};

Shape shape_of(const Metrics& metrics) {
  Shape shape;
  for (const auto& [name, family] : metrics.families) shape.families.insert(name);
  shape.samples = metrics.samples.size();
  return shape;
}

struct LoadRun {
  std::vector<double> latencies_ms;
  std::vector<Usage> usage;
  std::vector<std::string> faults;  // the first few
  int answers = 0;
  double seconds = 0;
};

std::string check_answer(const httplib::Result& res, const Shape& expected) {
  if (!res) return "no answer: " + httplib::to_string(res.error());
  if (res->status != 200) return "status " + std::to_string(res->status);
  if (res->get_header_value("Content-Type") != "text/plain; version=0.0.4") {
    return "content type " + res->get_header_value("Content-Type");
  }
  std::string error;
  const std::optional<Metrics> metrics = parse_metrics(res->body, &error);
  if (!metrics) return "invalid: " + error;
  const Shape shape = shape_of(*metrics);
  if (shape.families != expected.families || shape.samples != expected.samples) {
    return "incomplete: " + std::to_string(shape.samples) + " samples of " +
           std::to_string(expected.samples);
  }
  if (metrics->find("qvngpu_up").size() != 2) return "not both GPUs";
  return "";
}

LoadRun run_load(const Exporter& exporter, const Shape& expected) {
  LoadRun run;
  std::mutex mutex;
  const Clock::time_point start = Clock::now();
  const auto since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    for (int second = 0; !done; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      if (done) break;
      Usage usage = usage_of(exporter.pid(), since_start());
      std::lock_guard<std::mutex> lock(mutex);
      run.usage.push_back(usage);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", exporter.port());
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(10, 0);
      // Scrape k of the run is due at k / kRate seconds; this client takes
      // every kClients-th.
      for (int k = c; k < kRate * kSeconds; k += kClients) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / kRate));
        const Clock::time_point sent = Clock::now();
        const httplib::Result res = client.Get("/metrics");
        const double latency =
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        const std::string fault = check_answer(res, expected);
        std::lock_guard<std::mutex> lock(mutex);
        run.latencies_ms.push_back(latency);
        if (fault.empty()) {
          ++run.answers;
        } else if (run.faults.size() < 10) {
          run.faults.push_back("scrape " + std::to_string(k) + ": " + fault);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  run.seconds = since_start();
  done = true;
  sampler.join();
  run.usage.push_back(quiet_usage(exporter.pid(), since_start()));
  return run;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void run_and_check(const std::string& scenario_file, const std::string& name) {
  Exporter exporter(ExporterOptions().scenario(scenario_file).on_plain_files());
  std::string error;
  const std::optional<Metrics> first = parse_metrics(exporter.get("/metrics").body, &error);
  ASSERT_TRUE(first) << error;
  const Usage quiet = quiet_usage(exporter.pid(), -1);
  const LoadRun run = run_load(exporter, shape_of(*first));

  EXPECT_EQ(run.answers, kRate * kSeconds);
  for (const std::string& fault : run.faults) ADD_FAILURE() << fault;

  const auto baseline = std::find_if(run.usage.begin(), run.usage.end(),
                                     [](const Usage& u) { return u.at >= kFlatFrom; });
  ASSERT_NE(baseline, run.usage.end());
  long rss_max = baseline->rss_kib;
  for (auto it = baseline; it != run.usage.end(); ++it) {
    // Beside those of the quiet exporter: the files being read right now
    // and at most one connection per client.
    EXPECT_LE(it->files, quiet.files + kReaders) << "descriptors at " << it->at << " s";
    EXPECT_LE(it->sockets, quiet.sockets + kClients) << "sockets at " << it->at << " s";
    rss_max = std::max(rss_max, it->rss_kib);
  }
  EXPECT_LE(rss_max - baseline->rss_kib, kRssSlackKib);
  // Quiet again, it holds exactly what it held before.
  EXPECT_EQ(run.usage.back().files, quiet.files);
  EXPECT_EQ(run.usage.back().sockets, quiet.sockets);

  char report[512];
  snprintf(report, sizeof report,
           "load %s: %d answers in %.1f s (%.1f a second), %d clients; latency p50 %.2f ms, "
           "p99 %.2f ms, max %.2f ms; descriptors %d files + %d sockets before, %d + %d at %d s, "
           "%d + %d after; resident memory %ld KiB at %d s, at most %ld KiB, %ld KiB after",
           name.c_str(), run.answers, run.seconds, run.answers / run.seconds, kClients,
           percentile(run.latencies_ms, 0.5), percentile(run.latencies_ms, 0.99),
           percentile(run.latencies_ms, 1.0), quiet.files, quiet.sockets, baseline->files,
           baseline->sockets, kFlatFrom, run.usage.back().files, run.usage.back().sockets,
           baseline->rss_kib, kFlatFrom, rss_max, run.usage.back().rss_kib);
  std::cout << report << std::endl;
  ::testing::Test::RecordProperty("report", report);
}

TEST(LoadTest, HundredScrapesASecondFromSixteenClients) {
  ScratchDir dir("load");
  run_and_check(save_scenario(default_scenario(), dir, "default"), "default machine");
}

TEST(LoadTest, TheSameWithAnUnreadableDebugfsFile) {
  // The debug dump as a directory: it opens, and every read of it fails.
  json scenario = default_scenario();
  scenario["files"]["/sys/kernel/debug/qvngpu/gpu00/debug_dump"] = {{"dir", true}};
  ScratchDir dir("load");
  run_and_check(save_scenario(scenario, dir, "unreadable"), "unreadable debug dump");
}

}  // namespace
}  // namespace qvnexptest
