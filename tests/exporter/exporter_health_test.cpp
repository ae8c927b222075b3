// The exporter's health series: the level-1 checks of qvnsmi diag on each
// scrape's readings, one result per GPU and check and one for the machine,
// their reasons as fixed codes, on machines that show each kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

constexpr int kNobody = 65534;
const char* const kGpuChecks[] = {"pcie.link", "pcie.errors", "temperature", "temperature.control",
                                  "fan",       "power",       "sensors"};

std::optional<double> health(const Metrics& metrics, int gpu, const std::string& check) {
  return metrics.value("qvngpu_health", {{"gpu", std::to_string(gpu)}, {"check", check}});
}

// The reason code of a check's info series, or "" when there is not one.
std::string reason_code(const Metrics& metrics, const LabelSet& labels) {
  const std::vector<Sample> found = metrics.find("qvngpu_health_info", labels);
  if (found.size() != 1 || found[0].value != 1) return "";
  return found[0].labels.at("reason_code");
}

std::string gpu_reason(const Metrics& metrics, int gpu, const std::string& check) {
  return reason_code(metrics, {{"gpu", std::to_string(gpu)}, {"check", check}});
}

TEST(ExporterHealthTest, BuiltInMachineHasGpuOnesLinkWarning) {
  Exporter exporter({});
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(promtool_check_metrics(answer.body), "") << answer.body;
  const Metrics metrics = exporter.scrape();
  for (const char* check : kGpuChecks) {
    EXPECT_EQ(health(metrics, 0, check), 0) << check;
    EXPECT_EQ(
        metrics.find("qvngpu_health", {{"gpu", "0"}, {"check", check}})[0].labels.at("bus_id"),
        "0000:03:00.0");
  }
  EXPECT_EQ(health(metrics, 1, "pcie.link"), 1);
  EXPECT_EQ(gpu_reason(metrics, 1, "pcie.link"), "link_degraded");
  EXPECT_EQ(gpu_reason(metrics, 1, "pcie.errors"), "aer_correctable");
  EXPECT_EQ(gpu_reason(metrics, 0, "pcie.link"), "ok");
  // The response check shows only when a GPU did not answer in time.
  EXPECT_TRUE(metrics.find("qvngpu_health", {{"check", "response"}}).empty());
  EXPECT_EQ(metrics.value("qvngpu_presence_health"), 0);
  EXPECT_EQ(reason_code(metrics, {{"check", "presence"}}), "ok");
}

// Drifting values change every scrape; the series stay the same.
TEST(ExporterHealthTest, SeriesStayTheSameFromScrapeToScrape) {
  Exporter exporter(ExporterOptions().drifting());
  const auto series = [&] {
    std::set<LabelSet> out;
    const Metrics metrics = exporter.scrape();
    for (const char* family : {"qvngpu_health", "qvngpu_health_info", "qvngpu_presence_health"}) {
      for (const Sample& sample : metrics.find(family)) out.insert(sample.labels);
    }
    return out;
  };
  const std::set<LabelSet> first = series();
  EXPECT_EQ(first.size(), 2u * 7 + 2u * 7 + 1 + 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(series(), first);
}

TEST(ExporterHealthTest, FailuresAndWarningsOfEachKind) {
  json scenario = default_scenario();
  scenario["pci"]["devices"].push_back(
      {{"location", "0000:07:00.0"}, {"device", "0x0a17"}, {"revision", "0x01"}});
  json& hwmon0 = scenario["gpus"][0]["hwmon_nodes"];
  hwmon0["fan1_input"] = "0";
  hwmon0["temp1_ctrl_mode"] = "0";
  hwmon0["temp1_input"] = "91";
  scenario["gpus"][1]["hwmon_nodes"]["power1_average"] = {{"value", "64"}, {"read_error", "EIO"}};
  ScratchDir dir("health");
  Exporter exporter(ExporterOptions().scenario(save_scenario(scenario, dir, "health")));
  const Metrics metrics = exporter.scrape();
  EXPECT_EQ(metrics.value("qvngpu_presence_health"), 2);
  EXPECT_EQ(reason_code(metrics, {{"check", "presence"}}), "gpu_without_card");
  EXPECT_EQ(health(metrics, 0, "fan"), 2);
  EXPECT_EQ(gpu_reason(metrics, 0, "fan"), "fan_stopped");
  EXPECT_EQ(health(metrics, 0, "temperature"), 2);
  EXPECT_EQ(gpu_reason(metrics, 0, "temperature"), "near_critical");
  EXPECT_EQ(health(metrics, 0, "temperature.control"), 1);
  EXPECT_EQ(gpu_reason(metrics, 0, "temperature.control"), "control_off");
  EXPECT_EQ(health(metrics, 1, "sensors"), 2);
  EXPECT_EQ(gpu_reason(metrics, 1, "sensors"), "sensor_failed");
  // The power check could not judge: no result, its reason says why.
  EXPECT_FALSE(health(metrics, 1, "power"));
  EXPECT_EQ(gpu_reason(metrics, 1, "power"), "value_unreadable");
}

// Seventeen GPUs, each on the bus and driven: the one past the sixteen
// that the exporter reads fails the machine's presence check.
TEST(ExporterHealthTest, SeventeenGpusFailPresence) {
  json scenario = default_scenario();
  json& devices = scenario["pci"]["devices"];
  const json like = devices[4];  // GPU 1's function
  ASSERT_EQ(like["location"], "0000:04:00.0");
  for (int card = 2; card < 17; ++card) {
    char bus[16];
    snprintf(bus, sizeof bus, "0000:%02x:00.0", 0x10 + card);
    scenario["gpus"].push_back({{"card", card}, {"like", 1}, {"nodes", {{"qvn_dbdf", bus}}}});
    json device = like;
    device["location"] = bus;
    devices.push_back(device);
  }
  ScratchDir dir("seventeen");
  Exporter exporter(ExporterOptions().scenario(save_scenario(scenario, dir, "seventeen")));
  const Metrics metrics = exporter.scrape();
  EXPECT_EQ(metrics.value("qvngpu_presence_health"), 2);
  EXPECT_EQ(reason_code(metrics, {{"check", "presence"}}), "gpus_unread");
  EXPECT_EQ(health(metrics, 15, "pcie.link"), 1);
  EXPECT_TRUE(metrics.find("qvngpu_health", {{"gpu", "16"}}).empty());
}

TEST(ExporterHealthTest, UnprivilegedRunSkipsWhatNeedsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  Exporter exporter(ExporterOptions().as_user(kNobody));
  const Metrics metrics = exporter.scrape();
  for (int gpu : {0, 1}) {
    EXPECT_FALSE(health(metrics, gpu, "sensors"));
    EXPECT_EQ(gpu_reason(metrics, gpu, "sensors"), "needs_root");
    EXPECT_EQ(health(metrics, gpu, "temperature"), 0);
  }
  EXPECT_EQ(metrics.value("qvngpu_presence_health"), 0);
}

}  // namespace
}  // namespace qvnexptest
