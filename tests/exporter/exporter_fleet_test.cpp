// A fleet: twenty exporters, each in its own virtual GPU sandbox with a
// scenario of its own, on their own loopback ports, scraped by one
// Prometheus that runs the shipped fleet configuration and alerting rules.
#include <gtest/gtest.h>

#include <memory>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

constexpr int kHosts = 20;
constexpr int kStopped = 5;  // the host whose exporter stops mid-run
constexpr milliseconds kSettle(60000);

// Host h's GPU g: a temperature and a power of its own; host 7's GPU 1
// runs hottest.
double temperature(int host, int gpu) {
  return host == 7 && gpu == 1 ? 88 : 40 + host + 5 * gpu;
}
double power(int host, int gpu) {
  return 60 + 3 * host + 20 * gpu;
}

json host_scenario(json scenario, int host) {
  for (int gpu : {0, 1}) {
    json& hwmon = scenario["gpus"][gpu]["hwmon_nodes"];
    hwmon["temp1_input"] = std::to_string(static_cast<int>(temperature(host, gpu)));
    hwmon["power1_average"] = std::to_string(static_cast<int>(power(host, gpu)));
  }
  return scenario;
}

// The documented configuration, with a test's target file and a short
// interval that still leaves twenty scrapes of the driver model room on a
// machine of two cores.
std::string fleet_config(const std::string& targets_file) {
  std::string config = read_file(QVN_SOURCE_DIR "/docs/prometheus/prometheus.yml");
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"scrape_interval: 15s", "scrape_interval: 2s"},
        {"evaluation_interval: 15s", "evaluation_interval: 2s"},
        {"targets/qvngpu-*.yml", targets_file},
        {"refresh_interval: 1m", "refresh_interval: 1s"}}) {
    const size_t at = config.find(from);
    if (at == std::string::npos) throw std::runtime_error("prometheus.yml lacks " + from);
    config.replace(at, from.size(), to);
  }
  return config;
}

bool all_of(const json& result, size_t count) {
  return result.size() == count;
}

TEST(FleetTest, OnePrometheusWatchesTwentyHosts) {
  const json base = default_scenario();
  ScratchDir scenarios("fleet");
  std::vector<std::unique_ptr<Exporter>> fleet;
  std::string targets;
  for (int host = 0; host < kHosts; ++host) {
    const std::string file =
        save_scenario(host_scenario(base, host), scenarios, "host" + std::to_string(host));
    fleet.push_back(std::make_unique<Exporter>(ExporterOptions().scenario(file)));
    targets += "- targets: ['" + fleet.back()->target() + "']\n  labels:\n    host: host" +
               std::to_string(host) + "\n";
  }
  Prometheus prometheus(
      fleet_config("targets.yml"),
      {{"targets.yml", targets},
       {"qvngpu-alerts.yml", read_file(QVN_SOURCE_DIR "/docs/prometheus/qvngpu-alerts.yml")}});

  const json up = prometheus.wait_for(
      "up{job=\"qvngpu\"} == 1", [](const json& r) { return all_of(r, kHosts); }, kSettle);
  ASSERT_EQ(up.size(), static_cast<size_t>(kHosts)) << up.dump();
  ASSERT_EQ(prometheus
                .wait_for(
                    "qvngpu_up == 1", [](const json& r) { return all_of(r, 2 * kHosts); }, kSettle)
                .size(),
            static_cast<size_t>(2 * kHosts));

  // The hottest GPU of the fleet, and the fleet's power.
  const json hottest = prometheus.query("topk(1, qvngpu_temperature_celsius{sensor=\"gpu\"})");
  ASSERT_EQ(hottest.size(), 1u) << hottest.dump();
  EXPECT_EQ(hottest[0]["metric"]["host"], "host7");
  EXPECT_EQ(hottest[0]["metric"]["gpu"], "1");
  EXPECT_EQ(sample_value(hottest[0]), 88);
  double fleet_power = 0;
  for (int host = 0; host < kHosts; ++host) fleet_power += power(host, 0) + power(host, 1);
  const json sum = prometheus.query("sum(qvngpu_power_watts)");
  ASSERT_EQ(sum.size(), 1u) << sum.dump();
  EXPECT_EQ(sample_value(sum[0]), fleet_power);
  // The shipped rules load and evaluate.
  const json rules = prometheus.get_api("rules");
  ASSERT_FALSE(rules.is_null());
  EXPECT_EQ(rules["groups"][0]["name"], "qvngpu");
  EXPECT_EQ(rules["groups"][0]["rules"].size(), 9u);

  // One exporter stops: that host is down, the others are not disturbed,
  // and the fleet's power is that of the hosts still up.
  EXPECT_EQ(fleet[kStopped]->stop(), 0);
  const std::string stopped = fleet[kStopped]->target();
  const json down = prometheus.wait_for(
      "up{instance=\"" + stopped + "\"} == 0", [](const json& r) { return all_of(r, 1); }, kSettle);
  ASSERT_EQ(down.size(), 1u) << down.dump();
  EXPECT_EQ(prometheus.query("up{job=\"qvngpu\"} == 1").size(), static_cast<size_t>(kHosts - 1));
  const double remaining = fleet_power - power(kStopped, 0) - power(kStopped, 1);
  const json after = prometheus.wait_for(
      "sum(qvngpu_power_watts)",
      [&](const json& r) { return r.size() == 1 && sample_value(r[0]) == remaining; }, kSettle);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(sample_value(after[0]), remaining);
  const json pending = prometheus.wait_for(
      "ALERTS{alertname=\"QvnGpuExporterDown\"}", [](const json& r) { return all_of(r, 1); },
      kSettle);
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["metric"]["instance"], stopped);
  for (int host = 0; host < kHosts; ++host) {
    if (host == kStopped) continue;
    EXPECT_EQ(fleet[host]->get("/").status, 200) << "host " << host;
  }
}

}  // namespace
}  // namespace qvnexptest
