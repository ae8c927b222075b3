// The exporter's count of GPUs: those it reads, and those on the bus beyond
// the library's limit of 16, which it names in its log; a host without a
// GPU still answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

std::string bus_id(int card) {
  char text[16] = {};
  snprintf(text, sizeof text, "0000:%02x:00.0", 3 + card);
  return text;
}

// The built-in machine without its GPUs' cards and bus functions.
json without_gpus() {
  json scenario = default_scenario();
  scenario["gpus"] = json::array();
  json files = json::object();
  for (const auto& [path, spec] : scenario["files"].items()) {
    if (path.find("card") == std::string::npos) files[path] = spec;
  }
  scenario["files"] = files;
  json devices = json::array();
  for (const json& device : scenario["pci"]["devices"]) {
    if (device.value("driver", "") != "qvngpu") devices.push_back(device);
  }
  scenario["pci"]["devices"] = devices;
  return scenario;
}

// The built-in machine with `cards` GPUs like its GPU 1, each with its card,
// hwmon directory, DRM node and bus function bound to the driver.
json with_gpus(int cards) {
  json scenario = default_scenario();
  json& devices = scenario["pci"]["devices"];
  json bus_function;
  for (const json& device : devices) {
    if (device["location"] == bus_id(0)) bus_function = device;
  }
  for (int card = 2; card < cards; ++card) {
    json gpu = scenario["gpus"][1];
    gpu["card"] = card;
    gpu["hwmon"] = 10 + card;
    json nodes = json::object();
    for (const auto& [name, spec] : gpu["nodes"].items()) {
      if (name.rfind("card1-", 0) != 0) nodes[name] = spec;
    }
    nodes["qvn_dbdf"] = bus_id(card);
    gpu["nodes"] = nodes;
    gpu.erase("statistics");
    scenario["gpus"].push_back(gpu);
    scenario["files"]["/dev/dri/card" + std::to_string(card)] = {
        {"raw", ""}, {"mode", "0666"}, {"statistics", true}};
    json device = bus_function;
    device["location"] = bus_id(card);
    char base[32] = {};
    snprintf(base, sizeof base, "0x%016llx", 0xe0000000ull + (uint64_t{3} + card) * 0x1000000ull);
    device["bar4"]["base"] = base;
    devices.push_back(device);
  }
  return scenario;
}

struct GpusRow {
  const char* name;
  std::function<json()> scenario;
  double gpus;
  double unread;
  const char* logged;  // the log's line of the GPUs left out, or ""
  friend void PrintTo(const GpusRow& row, std::ostream* os) { *os << row.name; }
};

class ExporterGpusTest : public ::testing::TestWithParam<GpusRow> {};

TEST_P(ExporterGpusTest, CountsTheGpusItReadsAndThoseItCannot) {
  const GpusRow& row = GetParam();
  ScratchDir dir("gpus");
  Exporter exporter(ExporterOptions().scenario(save_scenario(row.scenario(), dir, row.name)));
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(promtool_check_metrics(answer.body), "");
  const Metrics metrics = exporter.scrape();
  EXPECT_EQ(metrics.value("qvngpu_exporter_gpus"), row.gpus);
  EXPECT_EQ(metrics.value("qvngpu_exporter_gpus_unread"), row.unread);
  EXPECT_EQ(metrics.find("qvngpu_up").size(), static_cast<size_t>(row.gpus));
  EXPECT_EQ(metrics.find("qvngpu_up", {{"bus_id", bus_id(16)}}).size(), 0u);
  EXPECT_EQ(exporter.stop(), 0);
  const std::string left_out = "GPUs on the bus,";
  if (*row.logged) {
    EXPECT_NE(exporter.err().find(std::string("qvnsmi-exporter: ") + row.logged + "\n"),
              std::string::npos)
        << exporter.err();
  } else {
    EXPECT_EQ(exporter.err().find(left_out), std::string::npos) << exporter.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, ExporterGpusTest,
    ::testing::Values(
        GpusRow{"none", without_gpus, 0, 0, ""}, GpusRow{"two", default_scenario, 2, 0, ""},
        GpusRow{"sixteen", [] { return with_gpus(16); }, 16, 0, ""},
        GpusRow{"seventeen", [] { return with_gpus(17); }, 16, 1,
                "17 GPUs on the bus, 16 read: 1 not exported (the library reads at most 16)"}),
    [](const ::testing::TestParamInfo<GpusRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvnexptest
