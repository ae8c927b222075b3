// A real Prometheus server scrapes the installed exporter inside the
// virtual GPU; its query API gives back what the scenario holds, and
// answers every query of the shipped Grafana dashboard.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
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

// The dashboard's queries. Each panel's PromQL is run as an instant query,
// with the dashboard's variables replaced by a regex that matches all, as
// its "All" choice gives them, and Grafana's own by durations.
const char kDashboard[] = QVN_SOURCE_DIR "/docs/grafana/qvngpu-dashboard.json";

// Metrics that the exporter does not have yet: the queries that read them
// are run and their answers printed, and an empty answer does not fail.
// Remove a name once the exporter exports it.
const std::set<std::string> kPendingMetrics = {};
// Panels that show only trouble: run on a scenario that has it.
const std::set<std::string> kTroublePanels = {"PCIe AER error rates", "Collect timeouts"};
const std::pair<const char*, const char*> kGrafanaVariables[] = {
    {"$__rate_interval", "1m"}, {"$__interval", "15s"}, {"$__range", "5m"}};

struct PanelQuery {
  std::string panel;
  std::string promql;
  std::vector<std::string> pending;  // the pending metrics that it reads
};

std::vector<std::string> pending_metrics_of(const std::string& promql) {
  std::vector<std::string> pending;
  for (const std::string& metric : kPendingMetrics) {
    if (std::regex_search(promql, std::regex("\\b" + metric + "\\b(?![a-z_])"))) {
      pending.push_back(metric);
    }
  }
  return pending;
}

// The query with the variables replaced; a variable that is neither the
// dashboard's nor Grafana's, or one of the dashboard's that is not matched
// as a regex (its multiple choices would then match nothing), fails the test.
std::string substituted(std::string promql, const std::set<std::string>& variables,
                        const std::string& panel) {
  for (const auto& [name, value] : kGrafanaVariables) {
    for (size_t at = 0; (at = promql.find(name)) != std::string::npos;)
      promql.replace(at, strlen(name), value);
  }
  for (const std::string& name : variables) {
    for (const std::string& form : {"$" + name, "${" + name + "}"}) {
      for (size_t at = 0; (at = promql.find(form)) != std::string::npos;) {
        EXPECT_EQ(promql.substr(at >= 3 ? at - 3 : 0, 3), "=~\"")
            << panel << ": $" << name << " is not matched as a regex: " << promql;
        promql.replace(at, form.size(), ".*");
      }
    }
  }
  std::smatch left;
  EXPECT_FALSE(std::regex_search(promql, left, std::regex("\\$\\{?[A-Za-z_]\\w*")))
      << panel << ": unknown variable " << left.str() << " in " << promql;
  return promql;
}

// Every panel's queries, rows' panels included.
void collect_queries(const json& panels, const std::set<std::string>& variables,
                     std::vector<PanelQuery>* out) {
  for (const json& panel : panels) {
    if (panel.contains("panels")) collect_queries(panel["panels"], variables, out);
    for (const json& target : panel.value("targets", json::array())) {
      const std::string title = panel["title"];
      const std::string promql = target["expr"];
      out->push_back({title, substituted(promql, variables, title), pending_metrics_of(promql)});
    }
  }
}

json dashboard() {
  std::ifstream in(kDashboard);
  json parsed = json::parse(in, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error(std::string(kDashboard) + " is no JSON");
  return parsed;
}

// The built-in machine with trouble: GPU 0's fatal AER count rises at every
// read, and GPU 1 hangs in its core temperature's node for the test's life.
json trouble_scenario() {
  json scenario = default_scenario();
  json& node = scenario["gpus"][0]["nodes"]["device/aer_dev_fatal"];
  const std::string text = node["raw"];
  const std::string total = "TOTAL_ERR_FATAL 0";
  json counts = json::array();
  for (int count = 0; count < 600; ++count) {
    std::string rising = text;
    rising.replace(rising.find(total), total.size(), "TOTAL_ERR_FATAL " + std::to_string(count));
    counts.push_back(rising);
  }
  node = {{"raw_sequence", counts}};
  json& hung = scenario["gpus"][1]["hwmon_nodes"]["temp1_input"];
  const std::string value =
      hung.is_string() ? hung.get<std::string>() : hung["value"].get<std::string>();
  hung = {{"value", value}, {"delay_ms", 3600 * 1000}};
  return scenario;
}

bool some_series(const json& result) {
  return result.is_array() && !result.empty();
}

// Runs the queries on one Prometheus; a query that fails, or that answers
// nothing unless it reads a pending metric, fails the test.
void expect_answers(const Prometheus& prometheus, const std::vector<PanelQuery>& queries,
                    const std::string& scenario) {
  for (const PanelQuery& query : queries) {
    const json result = prometheus.query(query.promql);
    EXPECT_FALSE(result.is_null()) << query.panel << ": the query failed: " << query.promql;
    if (result.is_null()) continue;
    if (!query.pending.empty()) {
      std::cout << "pending (" << query.pending[0] << " not exported yet), " << scenario << ": "
                << query.panel << ": " << result.size() << " series\n";
      continue;
    }
    EXPECT_TRUE(some_series(result))
        << query.panel << " shows nothing on the " << scenario << " scenario: " << query.promql;
  }
}

// What Grafana needs to import the dashboard and lay it out: a schema of
// Grafana 10, every panel on the data source variable, unique ids, panels
// that fit the 24 columns without overlapping.
TEST(PrometheusTest, DashboardImportsIntoGrafanaTen) {
  const json board = dashboard();
  EXPECT_GE(board["schemaVersion"].get<int>(), 38);
  EXPECT_TRUE(board["id"].is_null());
  EXPECT_FALSE(board["uid"].get<std::string>().empty());
  EXPECT_EQ(board["templating"]["list"][0]["type"], "datasource");
  std::set<int> ids;
  std::set<std::pair<int, int>> cells;
  for (const json& panel : board["panels"]) {
    const std::string title = panel["title"];
    EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << title;
    const json& at = panel["gridPos"];
    const int x = at["x"], y = at["y"], w = at["w"], h = at["h"];
    EXPECT_LE(x + w, 24) << title;
    for (int column = x; column < x + w; ++column) {
      for (int row = y; row < y + h; ++row) {
        EXPECT_TRUE(cells.insert({column, row}).second) << title << " overlaps another panel";
      }
    }
    if (panel["type"] == "row") continue;
    EXPECT_EQ(panel["datasource"]["uid"], "${datasource}") << title;
    EXPECT_FALSE(panel["targets"].empty()) << title;
  }
}

TEST(PrometheusTest, EveryDashboardQueryAnswers) {
  const json board = dashboard();
  std::set<std::string> variables;
  for (const json& variable : board["templating"]["list"]) variables.insert(variable["name"]);
  std::vector<PanelQuery> usual, trouble;
  std::vector<PanelQuery> all;
  collect_queries(board["panels"], variables, &all);
  for (const PanelQuery& query : all) {
    (kTroublePanels.count(query.panel) ? trouble : usual).push_back(query);
  }
  ASSERT_FALSE(usual.empty());
  for (const std::string& title : kTroublePanels) {
    EXPECT_TRUE(std::any_of(trouble.begin(), trouble.end(),
                            [&](const PanelQuery& query) { return query.panel == title; }))
        << "no panel " << title;
  }

  // The built-in machine with process 1 in a pod, for the pods' panel.
  ScratchDir procfs("procfs");
  ::mkdir(procfs.file("1").c_str(), 0755);
  write_file(procfs.file("1/cgroup"),
             "0::/kubepods/besteffort/pod6d3f9a10-2b4c-4e5f-8a9b-0c1d2e3f4a5b/"
             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n");
  Exporter exporter(
      ExporterOptions().with_args({"--collect.pods", "--path.procfs", procfs.path()}));
  ScratchDir dir("trouble");
  Exporter troubled(ExporterOptions()
                        .scenario(save_scenario(trouble_scenario(), dir, "trouble"))
                        .with_args({"--collect.timeout", "300ms"}));
  Prometheus prometheus(config_for(exporter));
  Prometheus troubled_prometheus(config_for(troubled));

  ASSERT_TRUE(one_series(prometheus.wait_for("up{job=\"qvngpu\"} == 1", one_series, kSettle)));
  // A rate needs two samples in its window.
  for (const char* rising : {"rate(qvngpu_pcie_aer_errors_total{class=\"fatal\"}[1m]) > 0",
                             "rate(qvngpu_collect_timeouts_total[1m]) > 0"}) {
    ASSERT_TRUE(some_series(troubled_prometheus.wait_for(rising, some_series, kSettle))) << rising;
  }
  expect_answers(prometheus, usual, "built-in");
  expect_answers(troubled_prometheus, trouble, "trouble");

  // The variables' own queries, label_values(SELECTOR, LABEL), through the
  // label values API.
  const std::regex label_values("^label_values\\((.+), *(\\w+)\\)$");
  for (const json& variable : board["templating"]["list"]) {
    if (variable["type"] != "query") continue;
    std::smatch m;
    const std::string definition = variable["query"]["query"];
    ASSERT_TRUE(std::regex_match(definition, m, label_values)) << definition;
    const std::string selector = substituted(m[1], variables, variable["name"]);
    const json values = prometheus.get_api(
        "label/" + m[2].str() + "/values?match[]=" + httplib::detail::encode_query_param(selector));
    EXPECT_TRUE(some_series(values)) << definition << ": " << values.dump();
  }
}

}  // namespace
}  // namespace qvnexptest
