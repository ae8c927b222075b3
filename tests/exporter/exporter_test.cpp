// The installed exporter inside the virtual GPU: what a scrape shows,
// compared with the scenario; the honest gaps; unprivileged runs; textfile
// mode; signals, the trace log, concurrent scrapes and bad command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

// User id handed to as_user() by the tests that need an exporter without root's rights. Those
// tests skip unless geteuid() is 0, because a process can change to another user only with root's
// privileges.
constexpr int kNobody = 65534;
// Serves both as a key of the scenario's "files" and as text expected in the exporter's log. It
// equals what debug_dump_path() builds for card 0, so the two must change together.
const std::string kDebugDump = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";
const std::string kStatus = "/sys/kernel/debug/qvngpu/status";

// A node's text in the scenario: the card's or the hwmon directory's.
std::string node_text(const json& scenario, int gpu, const std::string& node) {
  // The hwmon directory is searched first, so a name present in both tables resolves to the hwmon
  // node. with_gaps() picks its table in the same order, which keeps a planted gap on the node
  // that this function would read.
  for (const char* dir : {"hwmon_nodes", "nodes"}) {
    const json& nodes = scenario["gpus"][gpu][dir];
    // The check has to come before the lookup: operator[] on a const json object has undefined
    // behaviour for a key that is not there.
    if (!nodes.contains(node)) continue;
    const json& spec = nodes[node];
    if (spec.is_string()) return spec.get<std::string>();
    // An object spec must hold "value" or "raw". A "sequence" spec, such as EachScrapeReadsAfresh
    // plants, holds neither, so expected texts are to be taken from a scenario whose nodes have a
    // single value.
    return spec.contains("value") ? spec["value"].get<std::string>()
                                  : spec["raw"].get<std::string>();
  }
  // A misspelt node ends the test with an exception that names it, instead of comparing the scrape
  // with an empty text.
  throw std::runtime_error("no node " + node);
}

// std::stod reads the leading number and ignores what follows, so a text like "8.0 GT/s PCIe"
// gives 8. A text that does not begin with a number makes it throw.
double node_number(const json& scenario, int gpu, const std::string& node) {
  return std::stod(node_text(scenario, gpu, node));
}

// A number that a line of a driver text gives ("TOTAL_ERR_COR 3").
double number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // The pattern needs one capture group around the digits, and the first match in the text wins.
  // In this regex grammar "." does not cross a line end, so a pattern such as "SYSMEM.*Free Size:
  // (\d+)" stays within one line. Without a match the exception carries the pattern.
  if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error(pattern);
  return std::stod(m[1]);
}

// Takes the version from GPU 0's dump whichever GPU is being checked. The pattern keeps the two
// dotted numbers after "KM info: " and drops the rest, so "KM info: 1.15@6133" gives "1.15". Its
// leading newline means that the line cannot be the first of the dump. Without a match the result
// is an empty string.
std::string kernel_driver_version(const json& scenario) {
  std::smatch m;
  // The match holds iterators into the searched string, so the dump must be a named copy that
  // lives until m[1] is turned into the returned string.
  const std::string dump = scenario["files"][kDebugDump]["raw"];
  std::regex_search(dump, m, std::regex("\nKM info: ([0-9]+\\.[0-9]+)"));
  return m[1];
}

std::string gpu_label(int gpu) {
  return std::to_string(gpu);
}

// The debug dump of a GPU of the scenario: its own debugfs directory's.
std::string debug_dump_path(const json& scenario, int gpu) {
  // The directory's number is the scenario's "card" field, not the GPU's position in "gpus": card
  // 1 gives ".../gpu01/debug_dump". That path takes 41 characters, and even the longest int would
  // need 51 bytes with the terminator, so 64 is enough.
  char path[64];
  snprintf(path, sizeof path, "/sys/kernel/debug/qvngpu/gpu%02d/debug_dump",
           scenario["gpus"][gpu]["card"].get<int>());
  return path;
}

// The driver's per-process records on a GPU's DRM node: its card's own
// statistics, or else the machine's.
json card_processes(const json& scenario, int gpu) {
  const json& own = scenario["gpus"][gpu];
  // Both levels are tested, since a card may have statistics without a process list; it then falls
  // back to the machine's. An empty list of the card's own still counts as its own, and means that
  // no process is expected there.
  if (own.contains("statistics") && own["statistics"].contains("processes")) {
    return own["statistics"]["processes"];
  }
  return scenario["statistics"]["processes"];
}

// A series that the scenario's node implies, in base units.
struct NodeSeries {
  const char* family;
  // Without gpu and bus_id, which expected_series() adds to each row.
  LabelSet labels;
  // Looked up by node_text(), so either an hwmon name or a name under the card such as
  // "device/max_link_width".
  const char* node;
  // Multiplier from the node's number to the exported unit: an in0_input of 900 times 0.001 is
  // expected as 0.9 volts.
  double to_base;
};

// One row is one expected series on each GPU that expected_series() is called for, so a node added
// here must exist on both GPUs of the default scenario, or node_text() throws. Voltage is the one
// row that is scaled. The clock rows keep the factor 1 although their nodes' names end in "mhz":
// the number in the scenario is itself expected as the hertz value.
const NodeSeries kNodeSeries[] = {
    {"qvngpu_temperature_celsius", {{"sensor", "gpu"}}, "temp1_input", 1},
    {"qvngpu_temperature_celsius", {{"sensor", "memory"}}, "qvn_gddr_temp", 1},
    {"qvngpu_temperature_highest_celsius", {}, "temp1_highest", 1},
    {"qvngpu_temperature_threshold_celsius", {{"threshold", "min"}}, "temp1_min", 1},
    {"qvngpu_temperature_threshold_celsius", {{"threshold", "max"}}, "temp1_max", 1},
    {"qvngpu_temperature_threshold_celsius", {{"threshold", "crit"}}, "temp1_crit", 1},
    {"qvngpu_temperature_control_mode", {}, "temp1_ctrl_mode", 1},
    {"qvngpu_power_watts", {}, "power1_average", 1},
    {"qvngpu_power_limit_watts", {}, "power1_cap", 1},
    {"qvngpu_voltage_volts", {}, "in0_input", 0.001},
    {"qvngpu_current_amperes", {}, "curr1_input", 1},
    {"qvngpu_fan_speed_rpm", {}, "fan1_input", 1},
    {"qvngpu_fan_speed_min_rpm", {}, "fan1_min", 1},
    {"qvngpu_fan_speed_max_rpm", {}, "fan1_max", 1},
    {"qvngpu_fan_pwm_rpm", {}, "pwm1", 1},
    {"qvngpu_fan_pwm_min_rpm", {}, "pwm1_min", 1},
    {"qvngpu_fan_pwm_max_rpm", {}, "pwm1_max", 1},
    {"qvngpu_clock_hertz", {{"clock", "gfx"}}, "qvn_gfx_freq_mhz", 1},
    {"qvngpu_clock_hertz", {{"clock", "memory"}}, "qvn_gddr_phys_freq_mhz", 1},
    {"qvngpu_clock_hertz", {{"clock", "acpu"}}, "qvn_acpu_freq_mhz", 1},
    {"qvngpu_clock_hertz", {{"clock", "cmcu"}}, "qvn_cmcu_freq_mhz", 1},
    {"qvngpu_clock_hertz", {{"clock", "ndf"}}, "qvn_ndf_freq_mhz", 1},
    {"qvngpu_pcie_link_width", {{"link", "current"}}, "device/current_link_width", 1},
    {"qvngpu_pcie_link_width", {{"link", "max"}}, "device/max_link_width", 1},
    {"qvngpu_gddr_devices", {}, "qvn_gddr_count", 1},
    {"qvngpu_pcie_event", {}, "qvn_pcie_event", 1},
};

// Every series of one GPU that the scenario implies, with its value.
std::vector<std::pair<Sample, double>> expected_series(const json& scenario, int gpu) {
  std::vector<std::pair<Sample, double>> rows;
  // The labels are taken by value, so the table's row stays unchanged when gpu and bus_id are
  // added. The Sample's own value is left at 0 because the expected number travels as the second
  // half of the pair.
  const auto add = [&](const std::string& family, LabelSet labels, double value) {
    labels["gpu"] = gpu_label(gpu);
    labels["bus_id"] = node_text(scenario, gpu, "qvn_dbdf");
    rows.push_back({Sample{family, labels, 0}, value});
  };
  for (const NodeSeries& row : kNodeSeries) {
    add(row.family, row.labels, node_number(scenario, gpu, row.node) * row.to_base);
  }
  // The speed is expected in transfers per second, so 8 GT/s becomes 8e9 with generation 3, and 16
  // GT/s becomes 16e9 with generation 4. Another speed yields -1, which no generation has, so a
  // scenario with a faster link needs its case added here.
  for (const char* link : {"current", "max"}) {
    const double gts = node_number(scenario, gpu, std::string("device/") + link + "_link_speed");
    add("qvngpu_pcie_link_speed_transfers_per_second", {{"link", link}}, gts * 1e9);
    // PCIe 3.0 runs at 8 GT/s, and each later generation doubles it.
    add("qvngpu_pcie_link_generation", {{"link", link}}, gts == 8 ? 3 : gts == 16 ? 4 : -1);
  }
  // Each AER file is reduced to its total line: with the key "TOTAL_ERR_COR" the pattern becomes
  // "TOTAL_ERR_COR (\d+)", and a line "TOTAL_ERR_COR 3" gives 3. The space after the key ensures
  // that the whole key was matched before the digits.
  for (const auto& [cls, node, key] :
       {std::tuple{"correctable", "device/aer_dev_correctable", "TOTAL_ERR_COR"},
        std::tuple{"fatal", "device/aer_dev_fatal", "TOTAL_ERR_FATAL"},
        std::tuple{"nonfatal", "device/aer_dev_nonfatal", "TOTAL_ERR_NONFATAL"}}) {
    add("qvngpu_pcie_aer_errors_total", {{"class", cls}},
        number_after(node_text(scenario, gpu, node), std::string(key) + " (\\d+)"));
  }
  // The node's number is not the count itself: 12 is expected as 2 cores. Other numbers give -1,
  // so a scenario with a different core needs a mapping here.
  add("qvngpu_cores", {}, node_number(scenario, gpu, "qvn_gpu_core") == 12 ? 2 : -1);
  // The comparison is for the whole text, since "disconnected" also contains "connected". The bool
  // becomes 1 or 0. The connector's directory is named after the GPU's index here, not after its
  // "card" field.
  add("qvngpu_display_active", {},
      node_text(scenario, gpu, "card" + std::to_string(gpu) + "-DP-1/status") == "connected");
  add("qvngpu_up", {}, 1);
  // The memory of the GPU's own debug dump; the utilisation of the
  // driver's status file, for the GPU of minor number 0 only.
  const std::string dump_path = debug_dump_path(scenario, gpu);
  // Without a dump in the scenario no memory row is listed. expect_series() checks just the rows
  // it is given, so this leaves the memory series unchecked; a test that wants them absent must
  // say so itself, as the gap rows do. The utilisation rows below are skipped as well.
  if (!scenario["files"].contains(dump_path)) return rows;
  const std::string dump = scenario["files"][dump_path]["raw"];
  // Heap name and size have to stand on the same line of the dump. The used figure is not read but
  // derived: a total of 1000 with 400 free is expected as 600 used. System memory below follows
  // the same steps.
  const double fb_free = number_after(dump, "GPU_LOCAL.*Free Size: (\\d+)");
  const double fb_total = number_after(dump, "GPU_LOCAL.*Total Size: (\\d+)");
  const double sys_free = number_after(dump, "SYSMEM.*Free Size: (\\d+)");
  const double sys_total = number_after(dump, "SYSMEM.*Total Size: (\\d+)");
  add("qvngpu_memory_free_bytes", {}, fb_free);
  add("qvngpu_memory_total_bytes", {}, fb_total);
  add("qvngpu_memory_used_bytes", {}, fb_total - fb_free);
  add("qvngpu_system_memory_free_bytes", {}, sys_free);
  add("qvngpu_system_memory_total_bytes", {}, sys_total);
  add("qvngpu_system_memory_used_bytes", {}, sys_total - sys_free);
  if (gpu != 0) return rows;
  const std::string status = scenario["files"][kStatus]["raw"];
  // The newline before the label ties it to the start of a line, so "GPU" cannot match in the
  // middle of another entry; the entry therefore cannot be the first line of the file. The file
  // gives percent and the metric is a ratio: "37%" is expected as 0.37.
  for (const auto& [engine, label] :
       {std::pair{"gpu", "GPU"}, std::pair{"tdm", "TDM"}, std::pair{"geom", "GEOM"},
        std::pair{"3d", "3D"}, std::pair{"cdm", "CDM"}}) {
    add("qvngpu_utilization_ratio", {{"engine", engine}},
        number_after(status, std::string("\n") + label + " Utilisation: (\\d+)%") / 100);
  }
  return rows;
}

// Looks up every expected row in the scrape. It does not notice series beyond those rows. A
// missing series ends this function at once through ASSERT_TRUE, but the calling test goes on; a
// wrong value is reported and the remaining rows are still compared.
void expect_series(const Metrics& metrics, const std::vector<std::pair<Sample, double>>& rows) {
  for (const auto& [series, value] : rows) {
    std::string labels;
    for (const auto& [k, v] : series.labels) labels += k + "=" + v + " ";
    const std::optional<double> got = metrics.value(series.name, series.labels);
    ASSERT_TRUE(got) << series.name << " " << labels << "is missing";
    // Compared within a few units in the last place, because the expected values come from
    // products and quotients such as 0.001 times a node's number, which need not round as the
    // exporter's own arithmetic does.
    EXPECT_DOUBLE_EQ(*got, value) << series.name << " " << labels;
  }
}

// An empty result means that promtool had nothing to say. A complaint fails the test without
// ending it, and the whole exposition is printed beside it.
void expect_passes_promtool(const std::string& text) {
  const std::string lint = promtool_check_metrics(text);
  EXPECT_EQ(lint, "") << text;
}

TEST(ExporterTest, ScrapeOfTheDefaultMachineShowsTheScenario) {
  const json scenario = default_scenario();
  Exporter exporter({});
  // All comparisons below use this one answer, so the lint, the values and the process counts
  // speak of the same scrape.
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4");
  expect_passes_promtool(answer.body);
  std::string error;
  const std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
  ASSERT_TRUE(metrics) << error;

  for (int gpu : {0, 1}) {
    expect_series(*metrics, expected_series(scenario, gpu));
    // The uuid and serial labels are both expected to carry the chip id. The lookup names all
    // eight labels, so a single wrong text makes the series count as not found.
    const LabelSet info = {{"gpu", gpu_label(gpu)},
                           {"bus_id", node_text(scenario, gpu, "qvn_dbdf")},
                           {"name", node_text(scenario, gpu, "qvn_product_name")},
                           {"uuid", node_text(scenario, gpu, "qvn_chip_id")},
                           {"serial", node_text(scenario, gpu, "qvn_chip_id")},
                           {"vbios", node_text(scenario, gpu, "qvn_vbios")},
                           {"firmware", node_text(scenario, gpu, "qvn_fw_ver")},
                           // The kernel driver's version, of the dump's "KM info" line.
                           {"driver_version", kernel_driver_version(scenario)}};
    EXPECT_EQ(metrics->value("qvngpu_info", info), 1) << "gpu " << gpu;
    // Each GPU's own DRM node lists its processes: GPU 0's the exporter
    // itself (the driver's caller, which opened the node) and process 1,
    // GPU 1's process 1 alone.
    const json processes = card_processes(scenario, gpu);
    // The count is checked besides the values, so that a process series which the scenario does
    // not list would be noticed.
    EXPECT_EQ(metrics->find("qvngpu_process_memory_bytes", {{"gpu", gpu_label(gpu)}}).size(),
              processes.size());
    for (const json& record : processes) {
      // The scenario cannot know the exporter's process id in advance, so the record of the
      // calling process has a string in place of a number. It is replaced by the real id here, and
      // the process name is checked for that record alone.
      const bool caller = record["pid"].is_string();
      const std::string pid =
          caller ? std::to_string(exporter.pid()) : std::to_string(record["pid"].get<int>());
      LabelSet labels = {{"gpu", gpu_label(gpu)}, {"pid", pid}};
      if (caller) labels["process"] = "qvnsmi-exporter";
      EXPECT_EQ(metrics->value("qvngpu_process_memory_bytes", labels),
                record["counters"]["MemoryUsageAllocGPUMemLMA"].get<double>())
          << "pid " << pid << " on GPU " << gpu;
      EXPECT_EQ(metrics->value("qvngpu_process_memory_total_bytes", labels),
                record["counters"]["MemoryUsageTotal"].get<double>())
          << "pid " << pid << " on GPU " << gpu;
    }
  }
  EXPECT_TRUE(metrics
                  ->find("qvngpu_process_memory_bytes",
                         {{"gpu", "1"}, {"pid", std::to_string(exporter.pid())}})
                  .empty());
  // The status file is GPU 0's: GPU 1's utilisation is absent, not 0, and
  // no failure.
  EXPECT_TRUE(metrics->find("qvngpu_utilization_ratio", {{"gpu", "1"}}).empty());
  // The family is expected to have no sample at all, not a zero, as long as no read has failed.
  // The run must be able to open the debugfs files for this:
  // UnprivilegedRunLeavesOutWhatNeedsRootAndCountsIt expects counts here when it cannot.
  EXPECT_TRUE(metrics->find("qvngpu_read_errors_total").empty());
  // Every series of a GPU names it by index and bus id; the exporter's own
  // and the machine's presence check name none.
  for (const Sample& sample : metrics->samples) {
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    if (sample.name.rfind("qvngpu_exporter_", 0) == 0) continue;
    if (sample.name == "qvngpu_presence_health") continue;
    // Just the presence check is exempt; the other checks of qvngpu_health_info have to name their
    // GPU. at() throws if a sample of this family lacks the "check" label.
    if (sample.name == "qvngpu_health_info" && sample.labels.at("check") == "presence") continue;
    EXPECT_TRUE(sample.labels.count("gpu") && sample.labels.count("bus_id")) << sample.name;
  }
  EXPECT_TRUE(metrics->value("qvngpu_exporter_scrape_duration_seconds"));
  EXPECT_EQ(metrics->value("qvngpu_exporter_build_info", {{"version", QVNSMI_VERSION}}), 1);
  EXPECT_EQ(exporter.stop(), 0);
  EXPECT_EQ(exporter.out(), "");
}

TEST(ExporterTest, TextsOfAnyBytesKeepTheScrapeValid) {
  // A product name with every character that the format escapes, and
  // control characters that it carries as they are.
  const std::string name = "QVN \"TARVO\" \\ A0\nsecond\r line \x1b[31m\x7f";
  json scenario = default_scenario();
  scenario["gpus"][0]["nodes"]["qvn_product_name"] = name;
  ScratchDir dir("texts");
  // The kernel names a process after its program's file, whatever its
  // bytes: the exporter runs through a link named so.
  const std::string process = "q\xff\x01\"x";
  const std::string link = dir.file(process);
  // The name has 5 bytes, below the 15 that Linux keeps of a process name, so it reaches the
  // exporter uncut. It holds a double quote but no single quote, which is why the link's path can
  // stand between single quotes in the shell command below.
  ASSERT_EQ(::symlink(QVNSMI_EXPORTER, link.c_str()), 0);
  // exec replaces the shell by the exporter, so the process id stays the same and the kernel takes
  // the name from the link. sh -c takes the first word after the script as $0, which "$@" leaves
  // out; the words after it are passed on.
  Exporter exporter(ExporterOptions()
                        .scenario(save_scenario(scenario, dir, "texts"))
                        .wrapped({"sh", "-c", "exec '" + link + "' \"$@\""}, process));
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  expect_passes_promtool(answer.body);
  std::string error;
  const std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
  ASSERT_TRUE(metrics) << error;
  EXPECT_EQ(metrics->value("qvngpu_info", {{"gpu", "0"}, {"name", name}}), 1) << answer.body;
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(metrics->value("qvngpu_process_memory_bytes",
                           {{"gpu", "0"}, {"process", "q\xEF\xBF\xBD\x01\"x"}}),
            268435456)
      << answer.body;
  EXPECT_EQ(exporter.stop(), 0);
}

TEST(ExporterTest, EachScrapeReadsAfresh) {
  // A node with successive values shows the next one at each scrape.
  json scenario = default_scenario();
  scenario["gpus"][0]["hwmon_nodes"]["temp1_input"] = {{"sequence", {"45", "46", "47"}}};
  ScratchDir dir("afresh");
  Exporter exporter(ExporterOptions().scenario(save_scenario(scenario, dir, "sequence")));
  // The order is the point: a value cached from the first scrape would still show 45 when 46 is
  // expected.
  for (double temperature : {45, 46, 47}) {
    EXPECT_EQ(
        exporter.scrape().value("qvngpu_temperature_celsius", {{"gpu", "0"}, {"sensor", "gpu"}}),
        temperature);
  }
}

// A node of the default machine made missing, unreadable or nonsensical,
// and what the exporter shows for it.
struct Gap {
  const char* name;
  // Selects the GPU whose series are checked. It also selects where the spec is planted, except
  // for an absolute path, which goes to the machine's files.
  int gpu;
  const char* node;  // a node of the GPU, or an absolute path
  // Replaces the node's whole spec. The rows for missing nodes use null; the others keep a text
  // and add an error, or give a text that is not a number.
  json spec;
  // An empty name skips the check for absence. The VBIOS row needs that, because its failure
  // empties a label of qvngpu_info and does not remove a series.
  const char* family;
  LabelSet labels;    // of the series that must be absent
  const char* field;  // the failure counted, or nullptr when none is
  // Read only when field is set, so rows without a counted failure leave both null.
  const char* reason;
};

// The same table plants the gaps, through with_gaps(), and states what to expect of them, so a new
// row is tested without further code. The rows name different nodes and files; two rows for the
// same one would overwrite each other's spec. The static is built on the first call and lives to
// the end of the program, which keeps the returned reference valid.
const std::vector<Gap>& gaps() {
  static const std::vector<Gap> rows = {
      {"missing_temperature",
       0,
       "temp1_input",
       nullptr,
       "qvngpu_temperature_celsius",
       {{"sensor", "gpu"}},
       nullptr,
       nullptr},
      {"unreadable_power",
       0,
       "power1_average",
       {{"value", "85"}, {"read_error", "EIO"}},
       "qvngpu_power_watts",
       {},
       "power.draw",
       "read_failed"},
      {"unopenable_fan",
       0,
       "fan1_input",
       {{"value", "2400"}, {"open_error", "EACCES"}},
       "qvngpu_fan_speed_rpm",
       {},
       "fan.speed",
       "read_failed"},
      {"voltage_not_a_number",
       0,
       "in0_input",
       "abc",
       "qvngpu_voltage_volts",
       {},
       "voltage",
       "read_failed"},
      {"missing_aer_file",
       0,
       "device/aer_dev_fatal",
       nullptr,
       "qvngpu_pcie_aer_errors_total",
       {{"class", "fatal"}},
       nullptr,
       nullptr},
      {"unreadable_debug_dump",
       0,
       "/sys/kernel/debug/qvngpu/gpu00/debug_dump",
       {{"raw", "x\n"}, {"mode", "0400"}, {"read_error", "EIO"}},
       "qvngpu_memory_total_bytes",
       {},
       "memory.total",
       "read_failed"},
      {"missing_debug_dump",
       1,
       "/sys/kernel/debug/qvngpu/gpu01/debug_dump",
       nullptr,
       "qvngpu_memory_total_bytes",
       {},
       nullptr,
       nullptr},
      {"missing_status_file",
       0,
       "/sys/kernel/debug/qvngpu/status",
       nullptr,
       "qvngpu_utilization_ratio",
       {},
       nullptr,
       nullptr},
      {"unreadable_vbios",
       1,
       "qvn_vbios",
       {{"value", "TARVO"}, {"read_error", "EIO"}},
       "",
       {},
       "vbios_version",
       "read_failed"},
      {"missing_memory_temperature",
       1,
       "qvn_gddr_temp",
       nullptr,
       "qvngpu_temperature_celsius",
       {{"sensor", "memory"}},
       nullptr,
       nullptr},
  };
  return rows;
}

json with_gaps(json scenario) {
  // Works on the by-value parameter, so the caller's scenario stays as it was. A path starting
  // with "/" is a file of the machine; other names belong to the row's GPU and go to its hwmon
  // table if they are known there, or else to the card's nodes.
  for (const Gap& gap : gaps()) {
    if (gap.node[0] == '/') {
      scenario["files"][gap.node] = gap.spec;
    } else {
      json& gpu = scenario["gpus"][gap.gpu];
      (gpu["hwmon_nodes"].contains(gap.node) ? gpu["hwmon_nodes"] : gpu["nodes"])[gap.node] =
          gap.spec;
    }
  }
  return scenario;
}

TEST(ExporterTest, MissingValuesAreLeftOutAndFailuresCounted) {
  const json scenario = with_gaps(default_scenario());
  ScratchDir dir("gaps");
  Exporter exporter(ExporterOptions().scenario(save_scenario(scenario, dir, "gaps")));
  // The failure counters add up over the exporter's life, so scrape number n must show exactly n:
  // each failing field is counted once per scrape, not once per reader of the same file. An
  // additional request for the metrics in this loop would break that equality.
  for (int scrape = 1; scrape <= 3; ++scrape) {
    const Answer answer = exporter.get("/metrics");
    ASSERT_EQ(answer.status, 200);
    expect_passes_promtool(answer.body);
    std::string error;
    const std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
    ASSERT_TRUE(metrics) << error;
    for (const Gap& gap : gaps()) {
      // Adds the row's name to the failures below, which otherwise would not tell which gap they
      // belong to.
      SCOPED_TRACE(gap.name);
      const std::string gpu = gpu_label(gap.gpu);
      if (gap.family[0] != '\0') {
        LabelSet labels = gap.labels;
        labels["gpu"] = gpu;
        EXPECT_TRUE(metrics->find(gap.family, labels).empty());
      }
      if (gap.field != nullptr) {
        EXPECT_EQ(metrics->value("qvngpu_read_errors_total",
                                 {{"gpu", gpu}, {"field", gap.field}, {"reason", gap.reason}}),
                  scrape);
      }
    }
    // A value not provided is no failure.
    EXPECT_TRUE(metrics->find("qvngpu_read_errors_total", {{"reason", "not_supported"}}).empty());
    // The dump also gives the driver's version: gone from every GPU's info.
    EXPECT_EQ(metrics->value("qvngpu_info", {{"gpu", "0"}, {"driver_version", ""}}), 1);
    EXPECT_EQ(metrics->value("qvngpu_info", {{"gpu", "1"}, {"vbios", ""}}), 1);
    // What is left of the GPUs is there.
    EXPECT_EQ(metrics->value("qvngpu_up", {{"gpu", "0"}}), 1);
    // The same sensor is missing on GPU 1, so this also shows that a gap on one GPU does not reach
    // the other.
    EXPECT_EQ(metrics->value("qvngpu_temperature_celsius", {{"gpu", "0"}, {"sensor", "memory"}}),
              52);
    EXPECT_EQ(metrics->value("qvngpu_pcie_aer_errors_total", {{"gpu", "0"}, {"class", "nonfatal"}}),
              0);
  }
  // The library's console lines about the dump went to the log, not to
  // the standard output.
  EXPECT_EQ(exporter.stop(), 0);
  EXPECT_EQ(exporter.out(), "");
  EXPECT_NE(exporter.err().find("read " + kDebugDump + " error\n"), std::string::npos)
      << exporter.err();
}

TEST(ExporterTest, GpuThatDoesNotAnswerIsDownAndTheScrapeGoesOn) {
  json scenario = default_scenario();
  json& hwmon = scenario["gpus"][1]["hwmon_nodes"];
  for (auto& [name, spec] : hwmon.items()) {
    if (name == "name") continue;  // the hwmon directory's own name
    // The text is copied before spec is overwritten, since a reference into the old value would
    // not survive the assignment. The specs here must be a string or have a "value"; the error is
    // added to that text, so the node exists but cannot be read.
    const std::string value =
        spec.is_string() ? spec.get<std::string>() : spec["value"].get<std::string>();
    spec = {{"value", value}, {"read_error", "EIO"}};
  }
  ScratchDir dir("down");
  Exporter exporter(ExporterOptions().scenario(save_scenario(scenario, dir, "down")));
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  expect_passes_promtool(answer.body);
  // A second scrape, after the one that was linted. The failure counter may have risen in both, so
  // the check below asks whether the series is there and not for a fixed number.
  const Metrics metrics = exporter.scrape();
  EXPECT_EQ(metrics.value("qvngpu_up", {{"gpu", "0"}}), 1);
  // A GPU that does not answer keeps its series, with its bus id and the value 0, so that it can
  // be told from a GPU that has vanished.
  EXPECT_EQ(metrics.value("qvngpu_up", {{"gpu", "1"}, {"bus_id", "0000:04:00.0"}}), 0);
  EXPECT_TRUE(metrics.find("qvngpu_temperature_celsius", {{"gpu", "1"}}).empty());
  EXPECT_EQ(metrics.value("qvngpu_temperature_celsius", {{"gpu", "0"}, {"sensor", "gpu"}}), 45);
  EXPECT_TRUE(
      metrics.value("qvngpu_read_errors_total",
                    {{"gpu", "1"}, {"field", "temperature.gpu"}, {"reason", "read_failed"}}));
  // The PCIe link is the PCI core's and still answers.
  EXPECT_EQ(metrics.value("qvngpu_pcie_link_width", {{"gpu", "1"}, {"link", "current"}}), 8);
}

TEST(ExporterTest, UnprivilegedRunLeavesOutWhatNeedsRootAndCountsIt) {
  // Skipped before the exporter is started: under an ordinary user, as_user() could not hand the
  // exporter to a different one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  const json scenario = default_scenario();
  Exporter exporter(ExporterOptions().as_user(kNobody));
  const Answer answer = exporter.get("/metrics");
  ASSERT_EQ(answer.status, 200);
  expect_passes_promtool(answer.body);
  const Metrics metrics = exporter.scrape();
  for (int gpu : {0, 1}) {
    const std::string label = gpu_label(gpu);
    for (const char* family :
         {"qvngpu_memory_total_bytes", "qvngpu_memory_used_bytes", "qvngpu_utilization_ratio"}) {
      EXPECT_TRUE(metrics.find(family, {{"gpu", label}}).empty()) << family;
    }
    // The utilisation is GPU 0's only: not provided at all on GPU 1.
    for (const char* field : {"memory.total", "utilization.gpu", "driver_version"}) {
      // Made a std::string because comparing two const char* would compare addresses, not texts.
      if (gpu == 1 && std::string(field) == "utilization.gpu") continue;
      // Two scrapes have run by now, so the test asks for the counter's presence and not its
      // value.
      EXPECT_TRUE(metrics.value("qvngpu_read_errors_total",
                                {{"gpu", label}, {"field", field}, {"reason", "no_permission"}}))
          << field << " of GPU " << gpu;
    }
    // The driver's version comes from the debug dump, which this user may not read, so its label
    // is empty while the info series itself stays.
    EXPECT_EQ(metrics.value("qvngpu_info", {{"gpu", label}, {"driver_version", ""}}), 1);
    EXPECT_EQ(metrics.value("qvngpu_up", {{"gpu", label}}), 1);
    EXPECT_EQ(metrics.value("qvngpu_temperature_celsius", {{"gpu", label}, {"sensor", "gpu"}}),
              node_number(scenario, gpu, "temp1_input"));
  }
  // A refused access has its own reason; counting it as read_failed would mix up missing rights
  // with a failing device.
  EXPECT_TRUE(metrics.find("qvngpu_read_errors_total", {{"reason", "read_failed"}}).empty());
  EXPECT_EQ(exporter.stop(), 0);
}

// The second check gives the first its meaning: an empty or failed scrape would also have no
// process series, but it would not show GPU 0 as up.
TEST(ExporterTest, ProcessesCanBeLeftOut) {
  Exporter exporter(ExporterOptions().with_args({"--no-collect.processes"}));
  const Metrics metrics = exporter.scrape();
  EXPECT_TRUE(metrics.find("qvngpu_process_memory_bytes").empty());
  EXPECT_EQ(metrics.value("qvngpu_up", {{"gpu", "0"}}), 1);
}

TEST(ExporterTest, ConcurrentScrapesAreEachWhole) {
  Exporter exporter({});
  constexpr int kClients = 16;
  constexpr int kScrapes = 10;
  // Sized before the threads start and not resized after, so each client can write its own element
  // without a lock. The main thread reads them only after the joins.
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client's number is captured by value because the loop goes on changing c while the
    // thread runs; the rest is shared by reference and outlives the threads, which are joined
    // below.
    clients.emplace_back([&, c] {
      // A client stops at its first fault, so the text that is reported is that of the first bad
      // answer. Without faults 16 times 10, or 160, scrapes are made.
      for (int i = 0; i < kScrapes && faults[c].empty(); ++i) {
        const Answer answer = exporter.get("/metrics");
        std::string error;
        std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
        if (answer.status != 200 || !metrics) {
          faults[c] = "status " + std::to_string(answer.status) + ": " + error;
        } else if (metrics->find("qvngpu_up").size() != 2 ||
                   !metrics->value("qvngpu_exporter_scrape_duration_seconds")) {
          faults[c] = "incomplete answer:\n" + answer.body;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
}

TEST(ExporterTest, PageLinksToTheMetrics) {
  Exporter exporter({});
  const Answer page = exporter.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<a href=\"/metrics\">"), std::string::npos) << page.body;
  EXPECT_EQ(exporter.get("/other").status, 404);
}

// The parameter is the signal to send and its name. The name is expected in the exporter's log and
// also becomes the test's suffix, so it may hold only letters, digits and underscores.
class StopSignalTest : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(StopSignalTest, EndsTheExporterCleanly) {
  // A scrape comes first, so the signal reaches an exporter that has already served a request. The
  // status 0 shows that it handled the signal and ended itself, rather than being killed by it.
  Exporter exporter({});
  exporter.scrape();
  EXPECT_EQ(exporter.stop(GetParam().first), 0);
  EXPECT_NE(exporter.err().find("stopping on " + GetParam().second + "\n"), std::string::npos)
      << exporter.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(std::pair{SIGTERM, std::string("SIGTERM")},
                                           std::pair{SIGINT, std::string("SIGINT")}),
                         [](const auto& info) { return info.param.second; });

TEST(ExporterTest, TraceLogIsOffUnlessAskedFor) {
  Exporter quiet(ExporterOptions().forbidding_default_trace_log());
  quiet.scrape();
  EXPECT_EQ(quiet.stop(), 0) << quiet.err();

  // The second half is the counterpart: with the option, an event must reach the named file. The
  // file is read after stop() has returned the exit status, when the exporter no longer writes to
  // it.
  ScratchDir dir("trace");
  const std::string log = dir.file("trace.log");
  Exporter traced(ExporterOptions().with_args({"--trace-log", log}));
  traced.scrape();
  EXPECT_EQ(traced.stop(), 0);
  EXPECT_NE(read_file(log).find("[qvnml]"), std::string::npos) << "no trace event in " << log;
}

// A log that earlier releases left open to other users (0644) is narrowed
// to 0600 before root's events reach it, and the exporter's log says so.
TEST(ExporterTest, TraceLogOpenToOthersIsNarrowedAndSaid) {
  ScratchDir dir("narrowed");
  const std::string log = dir.file("trace.log");
  std::ofstream(log) << "";
  // The mode is set explicitly, because the mode that the stream creates the file with depends on
  // the umask of whoever runs the tests.
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  Exporter traced(ExporterOptions().with_args({"--trace-log", log}));
  traced.scrape();
  EXPECT_EQ(traced.stop(), 0);
  struct stat st = {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(traced.err().find("the trace log " + log +
                              " had mode 0644, open to other users: it is now 0600, its "
                              "owner's alone\n"),
            std::string::npos)
      << traced.err();
}

// The file a textfile collector reads, read while the exporter rewrites it.
TEST(ExporterTest, TextfileIsReplacedWholeEveryInterval) {
  ScratchDir dir("textfile");
  const std::string file = dir.file("qvngpu.prom");
  Exporter exporter(
      ExporterOptions().with_args({"--textfile", dir.path(), "--interval", "100ms"}).not_serving());
  // Holds the distinct contents seen. Rewrites are counted by their difference, so this relies on
  // two successive writes not giving the same text.
  std::set<std::string> versions;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads about every 5 ms while the file is replaced every 100 ms, so a file written in place
  // would likely be caught half done, and then fail to parse or lack a GPU. Five different
  // versions end the loop; after 10 s it gives up and the check below fails.
  while (versions.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
    // The file does not exist until the first write is complete.
    if (access(file.c_str(), F_OK) != 0) continue;
    const std::string text = read_file(file);
    std::string error;
    const std::optional<Metrics> metrics = parse_metrics(text, &error);
    ASSERT_TRUE(metrics) << error << "\n" << text;
    EXPECT_EQ(metrics->find("qvngpu_up").size(), 2u);
    versions.insert(text);
  }
  EXPECT_GE(versions.size(), 5u) << "the file was not rewritten";
  expect_passes_promtool(*versions.begin());
  EXPECT_EQ(exporter.stop(), 0);
  struct stat st = {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // All mode bits are compared, the special ones too. The collector may run as another user, so
  // the file has to be readable by others.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Listed after the exporter has ended, so a temporary file of a write still in progress cannot
  // be mistaken for one left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"qvngpu.prom"}) << "temporary files left behind";
}

TEST(ExporterTest, TextfileDirectoryThatCannotBeWrittenIsLoggedAndTheExporterGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  // Another user may list this directory but not create files in it. Root would not be held back
  // by the mode, which is why the exporter runs as kNobody.
  ScratchDir dir("readonly");  // root's, 0755
  // An interval given as a plain number of seconds.
  Exporter exporter(ExporterOptions()
                        .as_user(kNobody)
                        .with_args({"--textfile", dir.path(), "--interval", "1"})
                        .not_serving());
  // Stops just before the count, so that the same text matches the message of the first failed
  // write and of the later ones.
  const std::string failure = "cannot create a temporary file in " + dir.path() +
                              ": Permission denied; " + dir.path() +
                              "/qvngpu.prom keeps its earlier content (failed writes: ";
  // Counts the messages in the whole log, read afresh at each call; the search resumes one
  // character after each hit.
  const auto failures = [&] {
    const std::string err = exporter.err();
    int count = 0;
    for (size_t at = err.find(failure); at != std::string::npos; at = err.find(failure, at + 1)) {
      ++count;
    }
    return count;
  };
  // The first write at once, the next a second later: it goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The second failure comes about 1 s after the first and is noticed within some 50 ms, well
  // before a third, so the check below can ask for exactly 2.
  while (failures() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(failures(), 2) << exporter.err();
  EXPECT_EQ(exporter.stop(), 0);
}

// The file's own metrics: when it was written, and the writes that failed.
// A failed write keeps the file as it was (its timestamp too, which is how
// a stale file shows); the next write that succeeds counts the failures.
TEST(ExporterTest, TextfileKeepsItsContentWhenAWriteFailsAndCountsTheFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  ScratchDir dir("failing");
  // Opened to all, because the exporter runs as kNobody and needs write permission on the
  // directory to create its file there.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string file = dir.file("qvngpu.prom");
  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot stand in a function
  // that returns one. A text that does not parse gives empty metrics, and the lookups that follow
  // then fall back to their defaults.
  const auto metrics_of = [](const std::string& text) {
    std::string error;
    std::optional<Metrics> metrics = parse_metrics(text, &error);
    EXPECT_TRUE(metrics) << error << "\n" << text;
    return metrics.value_or(Metrics{});
  };
  const char* const kWrittenAt = "qvngpu_exporter_last_success_timestamp_seconds";
  const char* const kFailures = "qvngpu_exporter_textfile_write_errors_total";
  // Polls every 10 ms for at most 10 s. The condition is evaluated once more for the result, so it
  // should be one that stays true once it has become true.
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  };
  const double started = static_cast<double>(time(nullptr));
  Exporter exporter(ExporterOptions()
                        .as_user(kNobody)
                        .with_args({"--textfile", dir.path(), "--interval", "100ms"})
                        .not_serving());
  ASSERT_TRUE(wait_until([&] { return access(file.c_str(), F_OK) == 0; })) << exporter.err();
  const std::string first = read_file(file);
  expect_passes_promtool(first);
  const Metrics written = metrics_of(first);
  // A missing timestamp becomes 0 and fails the lower bound below. The margin of a second on
  // either side allows for time() giving whole seconds.
  const double at = written.value(kWrittenAt).value_or(0);
  EXPECT_GE(at, started - 1);
  EXPECT_LE(at, static_cast<double>(time(nullptr)) + 1);
  // The counter is present with 0 from the first write on, before a failure has happened.
  EXPECT_EQ(written.value(kFailures), 0.0);
  ASSERT_EQ(written.families.count(kFailures), 1u);
  EXPECT_EQ(written.families.at(kFailures).type, "counter");
  EXPECT_EQ(written.families.at(kWrittenAt).type, "gauge");

  // The directory closed to the exporter: its writes fail, the file stays.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Read after the directory was closed: the exporter rewrites the file every 100 ms, so a text
  // read before the chmod could have been replaced since.
  const std::string kept = read_file(file);
  // The closing parenthesis makes the count exact, so 20 does not match. Waiting for the second
  // failure also shows that the exporter tries again after the first.
  const std::string logged = "/qvngpu.prom keeps its earlier content (failed writes: 2)";
  ASSERT_TRUE(wait_until([&] { return exporter.err().find(logged) != std::string::npos; }))
      << exporter.err();
  EXPECT_EQ(read_file(file), kept);

  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_TRUE(wait_until([&] { return read_file(file) != kept; }));
  const Metrics renewed = metrics_of(read_file(file));
  // At least 2, since further writes may have failed between the logged second failure and the
  // reopening of the directory.
  EXPECT_GE(renewed.value(kFailures).value_or(0), 2.0);
  // Strictly later, although the two writes may lie only a few tenths of a second apart, so the
  // timestamp has to carry fractions of a second.
  EXPECT_GT(renewed.value(kWrittenAt).value_or(0), metrics_of(kept).value(kWrittenAt).value_or(0));
  EXPECT_EQ(exporter.stop(), 0);
}

// Every path of a scrape, the failing ones included, releases what it
// takes: valgrind watches the exporter from start to a signalled stop.
TEST(ExporterTest, ReleasesEverythingItTakes) {
  // Memory checkers built into the program and valgrind both take over its memory handling and
  // cannot work together.
  if (QVN_SANITIZED) GTEST_SKIP() << "valgrind cannot run a sanitized build";
  const json scenario = with_gaps(default_scenario());
  ScratchDir dir("valgrind");
  // An error or a definite or indirect leak turns the exit status into 99, so the check of stop()
  // for 0 is the leak check. Memory still reachable at the end is not counted. "memcheck-amd64-"
  // is the name of valgrind's tool cut to the 15 bytes that Linux keeps, which ties this test to
  // that architecture.
  Exporter exporter(ExporterOptions()
                        .scenario(save_scenario(scenario, dir, "gaps"))
                        .with_args({"--trace-log", dir.file("trace.log")})
                        .wrapped({VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes"},
                                 "memcheck-amd64-"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exporter.get("/metrics").status, 200);
  EXPECT_EQ(exporter.get("/").status, 200);
  EXPECT_EQ(exporter.stop(), 0) << exporter.err();
  // Descriptors still open at the end are those the sandbox handed down.
  ASSERT_NE(exporter.err().find("FILE DESCRIPTORS:"), std::string::npos) << exporter.err();
  std::istringstream report(exporter.err());
  std::string line;
  // Valgrind prints two lines for an open descriptor: the descriptor, then where it came from. The
  // inner getline takes the second, and an origin other than the parent process fails the test.
  // The header was asserted beforehand, as a log without a report would pass this loop with
  // nothing checked.
  while (std::getline(report, line)) {
    if (line.find("Open file descriptor") == std::string::npos) continue;
    std::string origin;
    std::getline(report, origin);
    EXPECT_NE(origin.find("<inherited from parent>"), std::string::npos) << line << "\n" << origin;
  }
}

struct UsageRow {
  const char* name;
  std::vector<std::string> args;
  // The expected exit status: 0 for the options that only print, 2 for a command line that is
  // refused.
  int status;
  // A part of the output, not the whole, so a row can give just the words that matter.
  const char* says;
  // Found by googletest through the argument's type; it prints the row's name in place of the
  // object's bytes.
  friend void PrintTo(const UsageRow& row, std::ostream* os) { *os << row.name; }
};

class UsageTest : public ::testing::TestWithParam<UsageRow> {};

TEST_P(UsageTest, AnswersWithStatusAndMessage) {
  // The exporter is started directly, without the virtual GPU, and run() waits for its end. A row
  // must therefore be a command line that the exporter answers and leaves; one that it accepted
  // would keep it running.
  std::vector<std::string> argv = {QVNSMI_EXPORTER};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  std::string output;
  EXPECT_EQ(run(argv, &output), GetParam().status) << output;
  EXPECT_NE(output.find(GetParam().says), std::string::npos) << output;
}

// Several rows sit next to a limit: port 65536 is one above the highest, 50ms and 61s lie just
// outside 100ms to 1m, and 1.e400 is beyond what a double holds. The rows on interval values also
// pass a --textfile, because without it the exporter would complain of the missing option first.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageTest,
    ::testing::Values(
        UsageRow{"version", {"--version"}, 0, "qvnsmi-exporter " QVNSMI_VERSION},
        UsageRow{"help", {"--help"}, 0, "--web.listen-address"},
        UsageRow{"address_without_port",
                 {"--web.listen-address", "127.0.0.1"},
                 2,
                 "a listen address is HOST:PORT"},
        UsageRow{"ipv6_without_brackets",
                 {"--web.listen-address", "::1:9457"},
                 2,
                 "a listen address is HOST:PORT"},
        UsageRow{"port_too_large",
                 {"--web.listen-address", "127.0.0.1:65536"},
                 2,
                 "a listen address is HOST:PORT"},
        UsageRow{"port_zero",
                 {"--web.listen-address", "127.0.0.1:0"},
                 2,
                 "a listen address is HOST:PORT"},
        UsageRow{"host_name", {"--web.listen-address", "localhost:9457"}, 2, "a listen address"},
        UsageRow{"timeout_beyond_any_count",
                 {"--collect.timeout", "1.e400s"},
                 2,
                 "a timeout is a duration"},
        UsageRow{"interval_without_textfile", {"--interval", "5s"}, 2, "requires --textfile"},
        UsageRow{"interval_too_short",
                 {"--textfile", "/tmp", "--interval", "10ms"},
                 2,
                 "an interval is a duration from 100ms to 24h"},
        UsageRow{"interval_unit_unknown",
                 {"--textfile", "/tmp", "--interval", "5x"},
                 2,
                 "an interval is a duration"},
        UsageRow{"missing_textfile_directory", {"--textfile", "/nonexistent"}, 2, "/nonexistent"},
        UsageRow{"timeout_too_short",
                 {"--collect.timeout", "50ms"},
                 2,
                 "a timeout is a duration from 100ms to 1m"},
        UsageRow{"timeout_too_long",
                 {"--collect.timeout", "61s"},
                 2,
                 "a timeout is a duration from 100ms to 1m"},
        UsageRow{
            "timeout_not_a_number", {"--collect.timeout", "0.3x"}, 2, "a timeout is a duration"},
        UsageRow{"textfile_and_address",
                 {"--textfile", "/tmp", "--web.listen-address", ":1"},
                 2,
                 "excludes"},
        UsageRow{"processes_on_and_off",
                 {"--collect.processes", "--no-collect.processes"},
                 2,
                 "excludes"},
        UsageRow{
            "pods_without_processes", {"--collect.pods", "--no-collect.processes"}, 2, "excludes"},
        UsageRow{"missing_procfs_directory", {"--path.procfs", "/nonexistent"}, 2, "/nonexistent"},
        UsageRow{"relative_trace_log",
                 {"--trace-log", "smi.log"},
                 2,
                 "the trace log needs an absolute path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExporterTest, PortInUseEndsWithStatusOne) {
  // Has to stay alive until run() returns, since it holds the port that the second exporter is
  // told to use. Status 1 sets a failure at start apart from the 2 of a wrong command line.
  Exporter first({});
  std::string output;
  EXPECT_EQ(
      run({QVNSIM_RUNNER, "run", "--", QVNSMI_EXPORTER, "--web.listen-address", first.target()},
          &output),
      1);
  EXPECT_NE(output.find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace qvnexptest
