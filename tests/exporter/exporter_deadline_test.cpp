// The exporter when a GPU hangs or clients misbehave: a hung driver node
// (the virtual GPU's delay_ms) costs one waiting reader, every scrape is
// answered within the collection timeout, the other GPU's values are right,
// the GPU comes back by itself, /health answers at once, idle and slow
// connections starve nothing, keep-alive works, and SIGTERM ends the
// exporter with a reader stuck, /health answering 503 until it is gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "connection.h"
#include "exporter_run.h"

namespace qvnexptest {
namespace {

using Clock = std::chrono::steady_clock;

// Sub-second, so that the tests stay quick; a scrape must be answered
// within the timeout plus a second.
constexpr double kTimeoutSeconds = 0.3;
constexpr milliseconds kAnswerLimit(1300);
constexpr int64_t kHungMs = 3600 * 1000;  // for the test's whole life

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scenario whose GPU's core temperature node waits `delay_ms` on every
// read; the library reads it first of the GPU's sensors.
json slowed(json scenario, int gpu, int64_t delay_ms) {
  json& node = scenario["gpus"][gpu]["hwmon_nodes"]["temp1_input"];
  const std::string value =
      node.is_string() ? node.get<std::string>() : node["value"].get<std::string>();
  node = {{"value", value}, {"delay_ms", delay_ms}};
  return scenario;
}

// Every sensor of the GPU fails to read (a GPU that is gone).
json failing(json scenario, int gpu) {
  for (auto& [name, spec] : scenario["gpus"][gpu]["hwmon_nodes"].items()) {
    if (name == "name") continue;  // the hwmon directory's own name
    const std::string value =
        spec.is_string() ? spec.get<std::string>() : spec["value"].get<std::string>();
    spec = {{"value", value}, {"read_error", "EIO"}};
  }
  return scenario;
}

std::vector<std::string> with_timeout(std::vector<std::string> args = {}) {
  args.insert(args.end(), {"--collect.timeout", std::to_string(kTimeoutSeconds)});
  return args;
}

// Threads of a process, from /proc.
int threads_of(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Descriptors of a process other than sockets (which the clients' open
// connections account for).
int files_of(pid_t pid) {
  int files = 0;
  for (const std::string& target : descriptors_of(pid)) files += target.rfind("socket:", 0) != 0;
  return files;
}

// A scrape's answer and how long it took.
struct TimedScrape {
  Answer answer;
  double seconds = 0;
};

TimedScrape timed_get(httplib::Client& client, const std::string& path) {
  const Clock::time_point start = Clock::now();
  TimedScrape scrape;
  if (auto res = client.Get(path.c_str())) {
    scrape.answer.status = res->status;
    scrape.answer.body = res->body;
  }
  scrape.seconds = seconds_since(start);
  return scrape;
}

// What a scrape must show while GPU 1 hangs: GPU 0 whole and right, GPU 1
// down with nothing else of it but its timeout count. Empty when it does.
std::string check_hung_scrape(const TimedScrape& scrape) {
  if (scrape.answer.status != 200) return "status " + std::to_string(scrape.answer.status);
  if (scrape.seconds > kAnswerLimit.count() / 1000.0) {
    return "answered after " + std::to_string(scrape.seconds) + " s";
  }
  std::string error;
  const std::optional<Metrics> metrics = parse_metrics(scrape.answer.body, &error);
  if (!metrics) return "invalid: " + error;
  if (metrics->value("qvngpu_up", {{"gpu", "0"}}) != 1) return "GPU 0 not up";
  if (metrics->value("qvngpu_temperature_celsius", {{"gpu", "0"}, {"sensor", "gpu"}}) != 45) {
    return "GPU 0's temperature wrong";
  }
  if (metrics->value("qvngpu_up", {{"gpu", "1"}, {"bus_id", "0000:04:00.0"}}) != 0) {
    return "GPU 1 not down";
  }
  // Its health: the response check fails, every other check is not made.
  if (metrics->value("qvngpu_health", {{"gpu", "1"}, {"check", "response"}}) != 2) {
    return "GPU 1's response check does not fail";
  }
  for (const Sample& sample : metrics->samples) {
    const auto gpu = sample.labels.find("gpu");
    if (gpu == sample.labels.end() || gpu->second != "1") continue;
    if (sample.name == "qvngpu_health" && sample.labels.at("check") == "response") continue;
    if (sample.name == "qvngpu_health_info") {
      const std::string& code = sample.labels.at("reason_code");
      if (code == "not_read" || code == "no_answer") continue;
    }
    if (sample.name != "qvngpu_up" && sample.name != "qvngpu_collect_timeouts_total" &&
        sample.name != "qvngpu_read_errors_total") {
      return "GPU 1 has " + sample.name;
    }
  }
  return "";
}

TEST(DeadlineTest, HungGpuIsDownWhileTheOtherIsServedInTimeAndNothingPilesUp) {
  ScratchDir dir("hung");
  Exporter exporter(
      ExporterOptions()
          .scenario(save_scenario(slowed(default_scenario(), 1, kHungMs), dir, "hung"))
          .with_args(with_timeout()));
  // The first scrapes start the readers; what the exporter holds then is
  // what it may hold for as long as the node hangs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exporter.get("/metrics").status, 200);
  const int threads = threads_of(exporter.pid());
  const int files = files_of(exporter.pid());
  const long rss = resident_kib(exporter.pid());

  constexpr int kClients = 10;
  constexpr int kScrapesEach = 10;
  std::mutex mutex;
  std::vector<std::string> faults;
  int max_threads = threads;
  int max_files = files;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", exporter.port());
      client.set_read_timeout(5, 0);
      for (int i = 0; i < kScrapesEach; ++i) {
        const std::string fault = check_hung_scrape(timed_get(client, "/metrics"));
        std::lock_guard<std::mutex> lock(mutex);
        if (!fault.empty() && faults.size() < 10) faults.push_back(fault);
        max_threads = std::max(max_threads, threads_of(exporter.pid()));
        max_files = std::max(max_files, files_of(exporter.pid()));
      }
    });
  }
  // The page and /health answer at once all the while.
  for (int i = 0; i < 10; ++i) {
    httplib::Client client("127.0.0.1", exporter.port());
    for (const char* path : {"/", "/health"}) {
      const TimedScrape answer = timed_get(client, path);
      EXPECT_EQ(answer.answer.status, 200) << path;
      EXPECT_LT(answer.seconds, 0.2) << path;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& fault : faults) ADD_FAILURE() << fault;

  EXPECT_EQ(max_threads, threads) << "threads grew over " << kClients * kScrapesEach << " scrapes";
  // Beside the hung node's, held for as long as it hangs: the file that
  // GPU 0's reader and the driver's reader each read at that moment.
  EXPECT_LE(max_files, files + 2) << "descriptors grew";
  EXPECT_EQ(threads_of(exporter.pid()), threads);
  EXPECT_EQ(files_of(exporter.pid()), files);
  // AddressSanitizer holds freed memory back (its quarantine): resident
  // memory says nothing there.
  if (!QVN_SANITIZED) {
    EXPECT_LE(resident_kib(exporter.pid()) - rss, 1024) << "resident memory grew";
  }
  const Metrics metrics = exporter.scrape();
  const std::optional<double> timeouts =
      metrics.value("qvngpu_collect_timeouts_total", {{"gpu", "1"}, {"bus_id", "0000:04:00.0"}});
  ASSERT_TRUE(timeouts);
  // Scrapes that come while a collection runs share it: at least one
  // timeout for every kClients scrapes.
  EXPECT_GE(*timeouts, kScrapesEach);
  EXPECT_EQ(metrics.value("qvngpu_collect_timeouts_total", {{"gpu", "0"}}), 0);
  std::cout << "scrape while GPU 1 hangs:\n" << exporter.get("/metrics").body << std::endl;
}

TEST(DeadlineTest, SlowGpuComesBackByItselfWhenItsNodeAnswers) {
  // Each read of the node takes 1 s, beyond the timeout: scrapes find GPU 1
  // down while its read waits, and up with its values once the node answers.
  ScratchDir dir("slow");
  const json scenario = slowed(default_scenario(), 1, 1000);
  Exporter exporter(
      ExporterOptions().scenario(save_scenario(scenario, dir, "slow")).with_args(with_timeout()));
  httplib::Client client("127.0.0.1", exporter.port());
  client.set_read_timeout(5, 0);
  bool down = false;
  bool back = false;
  const Clock::time_point start = Clock::now();
  while (!(down && back) && seconds_since(start) < 5) {
    const TimedScrape scrape = timed_get(client, "/metrics");
    ASSERT_EQ(scrape.answer.status, 200);
    EXPECT_LT(scrape.seconds, kAnswerLimit.count() / 1000.0);
    std::string error;
    const std::optional<Metrics> metrics = parse_metrics(scrape.answer.body, &error);
    ASSERT_TRUE(metrics) << error;
    EXPECT_EQ(metrics->value("qvngpu_up", {{"gpu", "0"}}), 1);
    const std::optional<double> up = metrics->value("qvngpu_up", {{"gpu", "1"}});
    ASSERT_TRUE(up);
    if (*up == 0) down = true;
    if (*up == 1 && down) {
      back = true;
      EXPECT_EQ(metrics->value("qvngpu_temperature_celsius", {{"gpu", "1"}, {"sensor", "gpu"}}),
                41);
      EXPECT_GE(metrics->value("qvngpu_collect_timeouts_total", {{"gpu", "1"}}).value_or(0), 1);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(down) << "GPU 1 was never down";
  EXPECT_TRUE(back) << "GPU 1 did not come back";
}

struct HealthRow {
  const char* name;
  json (*scenario)();
  size_t gpus;
  size_t answered;
};

class HealthTest : public ::testing::TestWithParam<HealthRow> {};

TEST_P(HealthTest, AnswersAtOnceWithTheLastCollectionsCounts) {
  const HealthRow& row = GetParam();
  ScratchDir dir("health");
  Exporter exporter(ExporterOptions()
                        .scenario(save_scenario(row.scenario(), dir, row.name))
                        .with_args(with_timeout()));
  const Answer before = exporter.get("/health");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "ok: no collection yet, " + std::to_string(row.gpus) + " GPUs found\n");

  // A scrape under way (waiting on a hung GPU, if there is one) does not
  // hold /health up.
  std::thread scrape([&] { EXPECT_EQ(exporter.get("/metrics").status, 200); });
  std::this_thread::sleep_for(milliseconds(50));
  const Clock::time_point start = Clock::now();
  const Answer during = exporter.get("/health");
  const double took = seconds_since(start);
  scrape.join();
  EXPECT_EQ(during.status, 200);
  EXPECT_LT(took, 0.2) << "/health waited";

  const Answer after = exporter.get("/health");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(after.body, "ok: the last collection read " + std::to_string(row.gpus) + " GPUs, " +
                            std::to_string(row.answered) + " answered\n");
}

INSTANTIATE_TEST_SUITE_P(
    Machines, HealthTest,
    ::testing::Values(
        HealthRow{"default", [] { return default_scenario(); }, 2, 2},
        HealthRow{"failing", [] { return failing(default_scenario(), 1); }, 2, 1},
        HealthRow{"hung", [] { return slowed(default_scenario(), 1, kHungMs); }, 2, 1},
        HealthRow{"all_hung",
                  [] { return slowed(slowed(default_scenario(), 0, kHungMs), 1, kHungMs); }, 2, 0},
        HealthRow{"no_gpus",
                  [] {
                    json scenario = default_scenario();
                    scenario["gpus"] = json::array();
                    return scenario;
                  },
                  0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeadlineTest, IdleAndSlowConnectionsDoNotStarveScrapes) {
  Exporter exporter({});
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 79; ++i) {
    idle.push_back(std::make_unique<Connection>(exporter.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Eight clients that send their request a byte at a time, slowly.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      Connection connection(exporter.port());
      const std::string request = get_request("/metrics");
      for (size_t at = 0; at < request.size() && !done; ++at) {
        connection.send(request.substr(at, 1));
        std::this_thread::sleep_for(milliseconds(300));
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  for (int i = 0; i < 10; ++i) {
    httplib::Client client("127.0.0.1", exporter.port());
    client.set_read_timeout(5, 0);
    const TimedScrape scrape = timed_get(client, "/metrics");
    ASSERT_EQ(scrape.answer.status, 200);
    EXPECT_LT(scrape.seconds, 1.0);
    std::string error;
    const std::optional<Metrics> metrics = parse_metrics(scrape.answer.body, &error);
    ASSERT_TRUE(metrics) << error;
    EXPECT_EQ(metrics->find("qvngpu_up").size(), 2u);
    EXPECT_GE(metrics->value("qvngpu_exporter_http_connections").value_or(0), 79 + 8 + 1);
  }
  done = true;
  for (std::thread& client : slow) client.join();
}

TEST(DeadlineTest, KeepAliveAnswersRequestAfterRequestOnOneConnection) {
  Exporter exporter({});
  Connection connection(exporter.port());
  ASSERT_TRUE(connection.connected());
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/health", "/metrics", "/"}) {
      ASSERT_TRUE(connection.send(get_request(path)));
      const Answer answer = connection.answer();
      ASSERT_EQ(answer.status, 200) << path << " in round " << round;
      if (std::string(path) != "/metrics") continue;
      std::string error;
      const std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
      ASSERT_TRUE(metrics) << error;
      // This connection alone.
      EXPECT_EQ(metrics->value("qvngpu_exporter_http_connections"), 1);
    }
  }
}

TEST(DeadlineTest, StopEndsTheExporterWithinSecondsWithAReaderStuck) {
  ScratchDir dir("stop");
  Exporter exporter(
      ExporterOptions()
          .scenario(save_scenario(slowed(default_scenario(), 1, kHungMs), dir, "hung"))
          .with_args({"--collect.timeout", "5s"}));
  // A scrape waits on the hung GPU when the signal comes.
  Answer waiting;
  std::thread scrape([&] { waiting = exporter.get("/metrics"); });
  std::this_thread::sleep_for(milliseconds(300));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(exporter.stop(SIGTERM), 0);
  EXPECT_LT(seconds_since(start), 3.0);
  scrape.join();
  // Answered before the end, or cut by it; never left hanging.
  EXPECT_TRUE(waiting.status == 0 || waiting.status == 200 || waiting.status == 503)
      << waiting.status;
  EXPECT_NE(exporter.err().find("stopping on SIGTERM\n"), std::string::npos) << exporter.err();
  EXPECT_NE(exporter.err().find("readers still waiting on the driver: 1;"), std::string::npos)
      << exporter.err();
}

// Once a stop signal has come, /health answers 503 until the exporter
// closes its port, a scrape waiting on a hung GPU meanwhile.
TEST(DeadlineTest, HealthIsUnavailableOnceStoppingBegins) {
  ScratchDir dir("stopping");
  Exporter exporter(
      ExporterOptions()
          .scenario(save_scenario(slowed(default_scenario(), 1, kHungMs), dir, "hung"))
          .with_args({"--collect.timeout", "5s"}));
  Connection probe(exporter.port());
  ASSERT_TRUE(probe.connected());
  std::thread scrape([&] { exporter.get("/metrics"); });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(kill(exporter.pid(), SIGTERM), 0);
  // Every answer on the kept-alive connection until the exporter closes it:
  // 200 until the signal is taken, then 503 only.
  std::string statuses;
  const Clock::time_point start = Clock::now();
  while (seconds_since(start) < 3.0 && statuses.size() < 10000) {
    if (!probe.send(get_request("/health"))) break;
    const int status = probe.answer().status;
    if (status == 0) break;
    statuses += status == 200 ? 'o' : status == 503 ? 'u' : '?';
  }
  scrape.join();
  EXPECT_EQ(exporter.stop(SIGTERM), 0);
  const size_t first_unavailable = statuses.find('u');
  ASSERT_NE(first_unavailable, std::string::npos) << "no 503 before the end: " << statuses;
  EXPECT_EQ(statuses.find_first_not_of('u', first_unavailable), std::string::npos)
      << "o: 200, u: 503, in order: " << statuses;
}

}  // namespace
}  // namespace qvnexptest
