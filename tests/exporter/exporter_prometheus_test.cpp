// A real Prometheus server scrapes the installed exporter inside the
// virtual GPU; its query API gives back what the scenario holds.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

// Runs a Prometheus server against an exporter and compares the answers of its query API with the
// scenario's JSON. In each test the exporter starts first, because the server's configuration
// holds its address, and nothing else is asked until the up series shows a successful scrape. One
// test compares single values with the nodes, the other checks a range of drifting values against
// the drift bounds. Both go through kReadings, which pairs a query template with the node behind
// it.
constexpr milliseconds kSettle(30000);

std::string config_for(const Exporter& exporter) {
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  evaluation_interval: 1s\n"
         "scrape_configs:\n"
         "  - job_name: qvngpu\n"
         "    static_configs:\n"
         "      - targets: ['" +
         exporter.target() + "']\n";
}

const json& hwmon_node(const json& scenario, int gpu, const std::string& node) {
  return scenario["gpus"][gpu]["hwmon_nodes"][node];
}

// A node's spec is either its plain text or an object that holds the text under "value"; both end
// as a string that stod can parse.
double node_number(const json& scenario, int gpu, const std::string& node) {
  const json& spec = hwmon_node(scenario, gpu, node);
  return std::stod(spec.is_string() ? spec.get<std::string>() : spec["value"].get<std::string>());
}

// The series that the test asks Prometheus for, by the node behind each.
struct Reading {
  const char* query;  // with GPU for the GPU's index
  const char* node;
};
const Reading kReadings[] = {
    {"qvngpu_temperature_celsius{sensor=\"gpu\",gpu=\"GPU\"}", "temp1_input"},
    {"qvngpu_power_watts{gpu=\"GPU\"}", "power1_average"},
    {"qvngpu_clock_hertz{clock=\"gfx\",gpu=\"GPU\"}", "qvn_gfx_freq_mhz"},
};

// Only the first placeholder is replaced, and the closing quote stays: gpu="GPU" becomes gpu="1".
// A query without the placeholder makes replace() throw std::out_of_range.
std::string for_gpu(const std::string& query, int gpu) {
  std::string out = query;
  out.replace(out.find("GPU\""), 3, std::to_string(gpu));
  return out;
}

// Used both as the condition of a wait and in the assertion after it, so a wait that ends without
// exactly one series fails the test.
bool one_series(const json& result) {
  return result.size() == 1;
}

TEST(PrometheusTest, QueriesGiveTheScenariosValues) {
  const json scenario = default_scenario();
  Exporter exporter({});
  Prometheus prometheus(config_for(exporter));
  const json up = prometheus.wait_for("up{job=\"qvngpu\"} == 1", one_series, kSettle);
  ASSERT_TRUE(one_series(up)) << "the exporter is not up: " << up.dump();
  for (int gpu : {0, 1}) {
    for (const Reading& reading : kReadings) {
      const std::string query = for_gpu(reading.query, gpu);
      const json result = prometheus.wait_for(query, one_series, kSettle);
      ASSERT_TRUE(one_series(result)) << query << ": " << result.dump();
      EXPECT_EQ(result[0]["metric"]["bus_id"], gpu == 0 ? "0000:03:00.0" : "0000:04:00.0");
      EXPECT_DOUBLE_EQ(sample_value(result[0]), node_number(scenario, gpu, reading.node)) << query;
    }
  }
  // The identity comes with the info series, joinable on gpu and bus_id.
  const json named =
      prometheus.query("qvngpu_power_watts * on(gpu, bus_id) group_left(name) qvngpu_info");
  // The count must hold before named[0] is read: one joined series for each of the two GPUs.
  ASSERT_EQ(named.size(), 2u) << named.dump();
  EXPECT_EQ(named[0]["metric"]["name"], "QVN TARVO A0");
}

TEST(PrometheusTest, LiveValuesMoveInARangeQuery) {
  const json scenario = default_scenario();
  Exporter exporter(ExporterOptions().drifting());
  Prometheus prometheus(config_for(exporter));
  ASSERT_TRUE(one_series(prometheus.wait_for("up{job=\"qvngpu\"} == 1", one_series, kSettle)));
  // The window opens only after the first successful scrape. Its 15 seconds at a step of 1 give
  // about 16 points, so the 10 demanded below leave room for a slow start.
  const double start = now_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const double end = now_seconds();
  for (int gpu : {0, 1}) {
    for (const Reading& reading : kReadings) {
      const std::string query = for_gpu(reading.query, gpu);
      const json result = prometheus.query_range(query, start, end, 1);
      ASSERT_EQ(result.size(), 1u) << query << ": " << result.dump();
      const json& drift = hwmon_node(scenario, gpu, reading.node)["drift"];
      std::set<double> seen;
      for (const json& point : result[0]["values"]) {
        // A point is a pair of time and value, and Prometheus sends the value as a string.
        const double value = std::stod(point[1].get<std::string>());
        EXPECT_GE(value, drift["min"].get<double>()) << query;
        EXPECT_LE(value, drift["max"].get<double>()) << query;
        seen.insert(value);
      }
      EXPECT_GE(result[0]["values"].size(), 10u) << query;
      EXPECT_GE(seen.size(), 2u) << query << " did not move: " << result.dump();
    }
  }
}

}  // namespace
}  // namespace qvnexptest
