/*
 * Turns a JSON scenario into a checked table of virtual driver nodes plus GPU statistics and a PCI
 * bus, and writes that table back as JSON. Parsing applies the document in a fixed order: machine
 * statistics, GPUs in list order, the files map, per-card statistics, then PCI, so a later section
 * overrides nodes set by an earlier one. New nodes enter the table through one insertion routine,
 * which checks the path, creates missing parent directories and keeps files from holding children.
 * Bad input ends in a std::runtime_error that says what was refused, usually with its place in the
 * document. A dump is flat: cloned and per-GPU settings appear as plain file entries, with no list
 * of GPUs.
 */
#include "scenario.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "default_scenario.inc"

namespace qvnsim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// A whole number that T holds. nlohmann's get<T>() casts a fraction or a
// number out of T's range as it is, which past the range is undefined; a
// scenario's number is refused instead.
template <typename T>
T whole(const json& value) {
  // Held as uint64_t so that both branches compare unsigned with unsigned. For T = int it is
  // 2147483647, so 2147483648 is refused, while for T = uint64_t every unsigned JSON number
  // passes.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (value.is_number_unsigned() && value.get<uint64_t>() <= kMax) {
    return static_cast<T>(value.get<uint64_t>());
  }
  // The JSON parser stores numbers without a minus sign as unsigned, so this branch serves
  // negative ones and signed values built in code. An unsigned T refuses -1 here. A fraction, even
  // 2.0, is stored as floating point, matches neither branch and reaches the failure below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const int64_t number = value.get<int64_t>();
    if (number >= 0 ? static_cast<uint64_t>(number) <= kMax
                    : std::is_signed_v<T> &&
                          number >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
      return static_cast<T>(number);
    }
  }
  fail(value.dump() + " is no whole number from " + std::to_string(std::numeric_limits<T>::min()) +
       " to " + std::to_string(std::numeric_limits<T>::max()));
}

// Read in both directions: errno_from_name accepts these names in a scenario and errno_name picks
// them for a dump. An entry added here therefore takes effect in both.
const std::pair<const char*, int> kErrnoNames[] = {
    {"EPERM", EPERM},           {"ENOENT", ENOENT},   {"EIO", EIO},
    {"ENXIO", ENXIO},           {"EBADF", EBADF},     {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},         {"EACCES", EACCES},   {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},           {"ENODEV", ENODEV},   {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},         {"EROFS", EROFS},     {"ERANGE", ERANGE},
    {"ENOTTY", ENOTTY},         {"ENODATA", ENODATA}, {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP},
};

// Names of the 64-bit words of the GPU statistics answer, in order.
std::vector<std::string> gpu_word_names() {
  // The position in this list is the index into Statistics::gpu_words, for parsing and dumping
  // alike, so the order must not change. Five scalars take 0 to 4, the four arrays of nine start
  // at 5, 14, 23 and 32, and "reserved" is 41, which makes 42 words.
  std::vector<std::string> names = {"bValid", "GpuStatActive", "GpuStatBlocked", "GpuStatIdle",
                                    "GpuStatCumulative"};
  for (const char* array :
       {"DMOSStatActive", "DMOSStatBlocked", "DMOSStatIdle", "DMOSStatCumulative"}) {
    for (int i = 0; i < 9; ++i) names.push_back(std::string(array) + "[" + std::to_string(i) + "]");
  }
  names.push_back("reserved");
  return names;
}

// Counters of a per-process record by the driver's names for them.
int counter_index(const std::string& name) {
  // The index found here is also the slot in ProcessRecord::counters. An unknown name stops the
  // parse, so a misspelt counter is not dropped silently.
  for (size_t i = 0; i < kProcessCounters; ++i) {
    if (name == kProcessCounterNames[i]) return static_cast<int>(i);
  }
  fail("unknown per-process counter \"" + name + "\"");
}

std::string maker_vendor_text() {
  char text[8];
  // Padded to four hex digits, so an ID of 0x12 would read "0x0012". With the prefix and the final
  // NUL that takes 7 of the 8 bytes.
  snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(QVNSIM_MAKER_VENDOR_ID));
  return text;
}

// Accepts a root itself or anything beneath it. The slash added to the root makes the match end at
// a component: "/sys/class/drm/card0" passes and "/sys/class/drmx" does not. Scenario::put also
// relies on this to stop its climb through the parents.
bool under_driver_root(const std::string& path) {
  for (const char* root : kDriverRoots) {
    std::string r(root);
    if (path == r || path.compare(0, r.size() + 1, r + "/") == 0) return true;
  }
  return false;
}

// Guards every path that Scenario::put stores. The spelling is checked before the root, because
// "/dev/dri/../x" would pass a mere prefix test while leading out of the tree. Doubled and
// trailing slashes are refused because nodes_ is keyed by the text, and "/dev/dri//card0" would
// become a second node beside "/dev/dri/card0".
void check_path(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.back() == '/' ||
      path.find("//") != std::string::npos || path.find("/./") != std::string::npos ||
      path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    fail("\"" + path + "\" is not a plain absolute path");
  }
  if (!under_driver_root(path)) {
    fail("\"" + path +
         "\" lies outside the driver's trees (/sys/class/drm, "
         "/sys/kernel/debug/qvngpu, /dev/dri)");
  }
}

// Returns the error number for a JSON name or number. The lookup's exception knows only the name,
// so it is caught and thrown again with the place in the document in front.
int errno_of(const json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_string()) {
    try {
      return errno_from_name(value.get<std::string>());
    } catch (const std::exception& e) {
      fail(where + ": " + e.what());
    }
  }
  fail(where + ": an error is a name such as \"EIO\" or a number");
}

// Reads text as octal, so "0644" gives 420. A JSON number is taken as the mode's plain value,
// which is the form json_of writes for directories: 448 there means 0700.
mode_t mode_of(const json& value, const std::string& where) {
  if (value.is_number_integer()) return static_cast<mode_t>(value.get<int>());
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const char* end = text.data() + text.size();
    unsigned long mode = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, mode, 8);
    // All of the text must be used up: "0689" stops at the 8 and is refused, as are an empty text
    // and anything above 07777.
    if (error == std::errc() && stop == end && mode <= 07777) return static_cast<mode_t>(mode);
  }
  fail(where + ": a mode is an octal text such as \"0644\"");
}

// A node of the "files" map: a string is an attribute value, an object
// says more, null removes the node.
std::optional<Node> node_of(const json& spec, const std::string& where) {
  if (spec.is_null()) return std::nullopt;
  Node node;
  if (spec.is_string()) {
    // The short form and "value" add the newline that ends a sysfs attribute; "raw" takes the
    // bytes as given. "sequence" and "raw_sequence" differ in the same way.
    node.content = spec.get<std::string>() + "\n";
    return node;
  }
  if (!spec.is_object()) fail(where + ": a node is a text, an object or null");
  for (const auto& [key, value] : spec.items()) {
    const std::string at = where + "." + key;
    if (key == "value") {
      node.content = value.get<std::string>() + "\n";
    } else if (key == "raw") {
      node.content = value.get<std::string>();
    } else if (key == "dir") {
      if (value.get<bool>()) {
        node.type = Node::Type::kDirectory;
        node.mode = 0755;
      }
    } else if (key == "fifo") {
      if (value.get<bool>()) node.type = Node::Type::kFifo;
    } else if (key == "link") {
      node.type = Node::Type::kLink;
      node.content = value.get<std::string>();
      node.mode = 0777;
    } else if (key == "sequence") {
      for (const auto& item : value) node.sequence.push_back(item.get<std::string>() + "\n");
    } else if (key == "raw_sequence") {
      for (const auto& item : value) node.sequence.push_back(item.get<std::string>());
    } else if (key == "read_sequence") {
      for (const auto& item : value) node.read_sequence.push_back(item.get<std::string>());
    } else if (key == "delay_ms") {
      // whole<int64_t> lets negative numbers through, so the sign needs its own check.
      node.delay_ms = whole<int64_t>(value);
      if (node.delay_ms < 0) fail(at + ": a delay is a number of milliseconds, 0 or more");
    } else if (key == "drift") {
      // A missing "min" or "max" throws a json::exception, which Scenario::parse turns into its
      // own error; "step" falls back to 1.
      node.drift = Drift{whole<int64_t>(value.at("min")), whole<int64_t>(value.at("max")),
                         value.contains("step") ? whole<int64_t>(value["step"]) : 1};
    } else if (key == "write_errors") {
      for (const auto& item : value) {
        node.write_errnos.push_back(item == 0 ? 0 : errno_of(item, at));
      }
    } else if (key == "statistics") {
      node.statistics = value.get<bool>();
    } else if (key == "endless") {
      node.endless = value.get<bool>();
    } else if (key == "read_error_offset") {
      // The keys listed in the next branch are applied after the loop and appear there only so
      // that they don't count as unknown. A new key handled after the loop must be added to that
      // list too, or each scenario that uses it is refused.
      node.read_error_offset = whole<off_t>(value);
    } else if (key != "mode" && key != "open_error" && key != "write_open_error" &&
               key != "read_error" && key != "write_error") {
      fail(at + ": unknown key");
    }
  }
  // Errors and the mode apply after the type, whose default mode they override.
  if (spec.contains("mode")) node.mode = mode_of(spec["mode"], where + ".mode");
  if (spec.contains("open_error")) node.open_errno = errno_of(spec["open_error"], where);
  if (spec.contains("write_open_error")) {
    node.write_open_errno = errno_of(spec["write_open_error"], where);
  }
  if (spec.contains("read_error")) node.read_errno = errno_of(spec["read_error"], where);
  if (spec.contains("write_error")) node.write_errno = errno_of(spec["write_error"], where);
  return node;
}

// An error by its name, or by its number when the table has no name for it
// (what a recorded machine answered may be any error).
json errno_json(int err) {
  const std::string name = errno_name(err);
  return name == std::to_string(err) ? json(err) : json(name);
}

// Writes a node in the form node_of reads. Directories, links and FIFOs return early with their
// few keys; a regular file adds a key only for a setting that departs from the plain case, which
// keeps a dump of many attributes short.
json json_of(const Node& node) {
  json spec = json::object();
  switch (node.type) {
    case Node::Type::kDirectory:
      spec["dir"] = true;
      if (node.mode != 0755) spec["mode"] = node.mode;
      return spec;
    case Node::Type::kLink:
      spec["link"] = node.content;
      return spec;
    case Node::Type::kFifo:
      spec["fifo"] = true;
      return spec;
    case Node::Type::kFile:
      break;
  }
  // Written as "raw" and not "value", because reading "value" would add a newline to content that
  // already carries its own.
  spec["raw"] = node.content;
  // Leaving out 0444 relies on a fresh Node having that mode when the dump is read back. Other
  // modes become octal text, for example 0400 as "0400".
  if (node.mode != 0444) {
    char mode[8];
    snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(node.mode));
    spec["mode"] = mode;
  }
  if (node.open_errno) spec["open_error"] = errno_json(node.open_errno);
  if (node.write_open_errno) spec["write_open_error"] = errno_json(node.write_open_errno);
  if (node.read_errno) spec["read_error"] = errno_json(node.read_errno);
  if (node.read_error_offset) spec["read_error_offset"] = node.read_error_offset;
  if (node.write_errno) spec["write_error"] = errno_json(node.write_errno);
  if (!node.write_errnos.empty()) {
    json errors = json::array();
    for (int err : node.write_errnos) errors.push_back(err == 0 ? json(0) : json(errno_name(err)));
    spec["write_errors"] = errors;
  }
  if (!node.sequence.empty()) spec["raw_sequence"] = node.sequence;
  if (!node.read_sequence.empty()) spec["read_sequence"] = node.read_sequence;
  if (node.delay_ms != 0) spec["delay_ms"] = node.delay_ms;
  if (node.drift) {
    spec["drift"] = {
        {"min", node.drift->min}, {"max", node.drift->max}, {"step", node.drift->step}};
  }
  if (node.statistics) spec["statistics"] = true;
  if (node.endless) spec["endless"] = true;
  return spec;
}

void apply_nodes(Scenario& scenario, const std::string& base, const json& nodes,
                 const std::string& where) {
  // The JSON object is walked in key order, so a parent comes before its children: "device" set to
  // null clears that subtree first, and "device/vendor" in the same map then fills it again. With
  // an empty base the keys are themselves absolute paths.
  for (const auto& [relative, spec] : nodes.items()) {
    const std::string path = base.empty() ? relative : base + "/" + relative;
    std::optional<Node> node = node_of(spec, where + "[\"" + relative + "\"]");
    if (!node) {
      // Removal takes the whole subtree along, and naming a node that does not exist has no
      // effect.
      scenario.remove(path);
      continue;
    }
    switch (node->type) {
      case Node::Type::kDirectory:
        // In each case the Scenario method prepares the slot, with path check and parents, and the
        // assignment then overwrites the whole node. An entry thus replaces an earlier node's
        // mode, errors and delays instead of merging with them. A directory that already exists
        // keeps its children.
        scenario.directory(path) = *node;
        break;
      case Node::Type::kLink:
        scenario.link(path, node->content) = *node;
        break;
      case Node::Type::kFifo:
      case Node::Type::kFile:
        // A FIFO also goes through set_raw, which stores a regular file at first; the assignment
        // then gives the slot its real type.
        scenario.set_raw(path, node->content) = *node;
        break;
    }
  }
}

void apply_statistics(Statistics& stats, const json& spec);

std::string card_path(int card) {
  return "/sys/class/drm/card" + std::to_string(card);
}
std::string device_node(int card) {
  return "/dev/dri/card" + std::to_string(card);
}
// The number has at least two digits here, unlike in the other paths: card 3 is gpu03 and card 12
// is gpu12.
std::string debug_dump_path(int card) {
  char path[64];
  snprintf(path, sizeof path, "/sys/kernel/debug/qvngpu/gpu%02d/debug_dump", card);
  return path;
}

// Builds one GPU in layers: the clone named by "like", then the vendor, statistics, debug dump,
// and last the card's own nodes and hwmon nodes. Each layer may override the ones before it, so
// the clone has to come first.
void apply_gpu(Scenario& scenario, const json& gpu, const std::string& where) {
  // Keys are checked before anything is applied, so a misspelt key is reported instead of being
  // ignored.
  for (const auto& [key, value] : gpu.items()) {
    if (key != "card" && key != "like" && key != "vendor" && key != "nodes" && key != "hwmon" &&
        key != "hwmon_nodes" && key != "statistics" && key != "debug_dump") {
      fail(where + ": unknown key \"" + key + "\"");
    }
  }
  if (!gpu.contains("card")) fail(where + ": a GPU needs its card number");
  const int number = whole<int>(gpu["card"]);
  // Copies from what the scenario holds at this moment, so the model GPU must stand earlier in the
  // list.
  if (gpu.contains("like")) scenario.clone_gpu(whole<int>(gpu["like"]), number);
  const std::string card = card_path(number);
  scenario.directory(card);
  // A clone already brought its vendor along, so the default is written only for a GPU built from
  // nothing; an explicit vendor applies to both.
  if (!gpu.contains("like") || gpu.contains("vendor")) {
    scenario.set(card + "/device/vendor", gpu.value("vendor", maker_vendor_text()));
  }
  if (gpu.contains("statistics")) {
    Statistics& own = scenario.card_statistics[device_node(number)];
    own = scenario.statistics_of(device_node(number));
    apply_statistics(own, gpu["statistics"]);
    // Statistics are reached through the card's device node, so one is created if it is missing. A
    // node that is there already, for example from a clone, keeps its own mode and errors.
    if (scenario.find(device_node(number)) == nullptr) {
      Node& drm = scenario.set_raw(device_node(number), "");
      drm.mode = 0666;
      drm.statistics = true;
    }
  }
  if (gpu.contains("debug_dump")) {
    scenario.set_debug_dump(number, gpu["debug_dump"].get<std::string>());
  }
  if (gpu.contains("nodes")) apply_nodes(scenario, card, gpu["nodes"], where + ".nodes");
  // A null "hwmon" counts as absent. The number picks the directory, so 2 gives
  // device/hwmon/hwmon2 below the card.
  if (gpu.contains("hwmon") && !gpu["hwmon"].is_null()) {
    const std::string hwmon =
        card + "/device/hwmon/hwmon" + std::to_string(whole<int>(gpu["hwmon"]));
    scenario.directory(hwmon);
    if (gpu.contains("hwmon_nodes")) {
      apply_nodes(scenario, hwmon, gpu["hwmon_nodes"], where + ".hwmon_nodes");
    }
  }
}

// Changes only what the spec names: other GPU words and results keep their values. The process
// list is the exception and is replaced as a whole.
void apply_statistics(Statistics& stats, const json& spec) {
  if (spec.contains("gpu")) {
    const std::vector<std::string> names = gpu_word_names();
    for (const auto& [key, value] : spec["gpu"].items()) {
      // An array fills the words from element 0: "DMOSStatIdle": [7, 8] sets words 23 and 24 and
      // leaves the other seven alone. A tenth element would need the name "DMOSStatIdle[9]", which
      // does not exist, and fails. A single element can also be set with its full name as the key.
      if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) {
          const std::string name = key + "[" + std::to_string(i) + "]";
          auto it = std::find(names.begin(), names.end(), name);
          if (it == names.end()) fail("statistics.gpu: no word " + name);
          stats.gpu_words[it - names.begin()] = whole<uint64_t>(value[i]);
        }
      } else {
        auto it = std::find(names.begin(), names.end(), key);
        if (it == names.end()) fail("statistics.gpu: no word " + key);
        stats.gpu_words[it - names.begin()] = whole<uint64_t>(value);
      }
    }
  }
  if (spec.contains("gpu_result")) stats.gpu_result = whole<int>(spec["gpu_result"]);
  if (spec.contains("process_result")) stats.process_result = whole<int>(spec["process_result"]);
  if (spec.contains("processes")) {
    // Cleared even when the new list is empty, so "processes": [] removes all records.
    stats.processes.clear();
    for (const auto& entry : spec["processes"]) {
      ProcessRecord record;
      const json& pid = entry.at("pid");
      // The text "caller" stands in place of a number and sets a flag; any other text falls to
      // whole<uint32_t>, which refuses it.
      if (pid.is_string() && pid.get<std::string>() == "caller") {
        record.caller = true;
      } else {
        record.pid = whole<uint32_t>(pid);
      }
      if (entry.contains("name")) {
        record.name = entry["name"].get<std::string>();
        if (record.caller || record.name.empty() || record.name.size() > kProcessNameMax) {
          fail("statistics.processes: a name of 1 to 15 bytes, for a pid other than \"caller\"");
        }
      }
      if (entry.contains("counters")) {
        for (const auto& [name, value] : entry["counters"].items()) {
          record.counters[counter_index(name)] = whole<int64_t>(value);
        }
      }
      stats.processes.push_back(record);
    }
  }
}

// The counterpart of apply_statistics. Words and counters that are zero are left out, while
// "processes" is written even when empty, so that reading it clears the list.
json json_of(const Statistics& stats) {
  json spec = json::object();
  json gpu = json::object();
  const std::vector<std::string> names = gpu_word_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (stats.gpu_words[i] != 0) gpu[names[i]] = stats.gpu_words[i];
  }
  spec["gpu"] = gpu;
  if (stats.gpu_result) spec["gpu_result"] = stats.gpu_result;
  if (stats.process_result) spec["process_result"] = stats.process_result;
  json processes = json::array();
  for (const ProcessRecord& record : stats.processes) {
    json entry = json::object();
    entry["pid"] = record.caller ? json("caller") : json(record.pid);
    if (!record.name.empty()) entry["name"] = record.name;
    json counters = json::object();
    for (size_t i = 0; i < kProcessCounters; ++i) {
      if (record.counters[i] != 0) counters[kProcessCounterNames[i]] = record.counters[i];
    }
    entry["counters"] = counters;
    processes.push_back(entry);
  }
  spec["processes"] = processes;
  return spec;
}

std::string parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int errno_from_name(const std::string& name) {
  for (const auto& [text, value] : kErrnoNames) {
    if (name == text) return value;
  }
  throw std::runtime_error("unknown error name \"" + name + "\"");
}

// Falls back to the decimal number for an error that is not in the table. errno_json compares
// against that same text to tell whether a name was found.
std::string errno_name(int err) {
  for (const auto& [text, value] : kErrnoNames) {
    if (err == value) return text;
  }
  return std::to_string(err);
}

// The text is built on first use and lives until the program ends, so the returned reference stays
// valid.
const std::string& Scenario::default_json() {
  static const std::string text(kDefaultScenarioJson);
  return text;
}

Scenario Scenario::default_machine() {
  return parse(default_json());
}

// Builds the whole scenario or throws. The first try block covers the syntax, the second the
// contents: a wrong JSON type deep in a helper throws a json::exception, which becomes a
// std::runtime_error here. Errors raised by fail are of that type already and pass through with
// their message unchanged.
Scenario Scenario::parse(const std::string& json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {  // a parse error, or a number too large for JSON's types
    fail(std::string("scenario is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("a scenario is a JSON object");
  Scenario scenario;
  try {
    for (const auto& [key, value] : doc.items()) {
      if (key != "description" && key != "gpus" && key != "files" && key != "statistics" &&
          key != "card_statistics" && key != "pci") {
        fail("scenario: unknown key \"" + key + "\"");
      }
    }
    // The machine's statistics first: a GPU's own start from them.
    if (doc.contains("statistics")) apply_statistics(scenario.statistics, doc["statistics"]);
    if (doc.contains("gpus")) {
      int index = 0;
      for (const auto& gpu : doc["gpus"]) {
        apply_gpu(scenario, gpu, "gpus[" + std::to_string(index++) + "]");
      }
    }
    // Applied after the GPUs, so an entry here can change or remove a node that a GPU section or a
    // clone created.
    if (doc.contains("files")) apply_nodes(scenario, "", doc["files"], "files");
    if (doc.contains("card_statistics")) {
      for (const auto& [node, spec] : doc["card_statistics"].items()) {
        Statistics& own = scenario.card_statistics[node];
        own = scenario.statistics_of(node);
        apply_statistics(own, spec);
      }
    }
    if (doc.contains("pci")) scenario.pci = pci_bus_of(doc["pci"]);
  } catch (const json::exception& e) {
    fail(std::string("scenario: ") + e.what());
  }
  return scenario;
}

Scenario Scenario::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read scenario file " + path);
  std::stringstream text;
  // An empty file leaves the text empty, and parse then refuses it as invalid JSON.
  text << in.rdbuf();
  return parse(text.str());
}

std::string Scenario::dump() const {
  json files = json::object();
  for (const auto& [path, node] : nodes_) files[path] = json_of(node);
  json doc = {{"files", files}, {"statistics", json_of(statistics)}, {"pci", json_of(pci)}};
  if (!card_statistics.empty()) {
    json own = json::object();
    for (const auto& [node, stats] : card_statistics) own[node] = json_of(stats);
    doc["card_statistics"] = own;
  }
  return doc.dump(2) + "\n";
}

// Stores a node and returns the slot itself, which callers use to adjust it in place. The climb
// starts at the nearest parent and ends above the driver's root: for "/dev/dri/card0" it visits
// "/dev/dri" and stops at "/dev". A parent that exists must be a directory; a link does not count
// as one.
Node& Scenario::put(const std::string& path, Node node) {
  check_path(path);
  // Parents up to the driver's root are directories.
  for (std::string parent = parent_of(path); under_driver_root(parent);
       parent = parent_of(parent)) {
    auto it = nodes_.find(parent);
    if (it == nodes_.end()) {
      Node dir;
      dir.type = Node::Type::kDirectory;
      dir.mode = 0755;
      nodes_.emplace(parent, dir);
    } else if (it->second.type != Node::Type::kDirectory) {
      fail("\"" + parent + "\" is a file, so it cannot hold \"" + path + "\"");
    }
  }
  // When a directory gives way to another type, its children go first, or they would stay in the
  // table below something that cannot hold them. A directory put over a directory keeps them.
  auto it = nodes_.find(path);
  if (it != nodes_.end() && it->second.type == Node::Type::kDirectory &&
      node.type != Node::Type::kDirectory) {
    remove(path);
  }
  Node& slot = nodes_[path];
  slot = std::move(node);
  return slot;
}

Node& Scenario::set(const std::string& path, const std::string& value) {
  return set_raw(path, value + "\n");
}

// Replaces the content of a regular file but starts from a copy of it, so errors, delay and drift
// survive. The two sequences belong to the old value and are dropped. If the path holds another
// type or nothing, a fresh Node is used.
Node& Scenario::set_raw(const std::string& path, const std::string& bytes) {
  Node node;
  if (Node* existing = find(path); existing != nullptr && existing->type == Node::Type::kFile) {
    node = *existing;  // keeps the mode and behaviour of the attribute
    node.sequence.clear();
    node.read_sequence.clear();
  }
  node.content = bytes;
  return put(path, node);
}

// Returns an existing directory untouched, mode included, so repeated calls do no harm; otherwise
// one is made with mode 0755.
Node& Scenario::directory(const std::string& path) {
  if (Node* existing = find(path);
      existing != nullptr && existing->type == Node::Type::kDirectory) {
    return *existing;
  }
  Node node;
  node.type = Node::Type::kDirectory;
  node.mode = 0755;
  return put(path, node);
}

Node& Scenario::link(const std::string& path, const std::string& target) {
  Node node;
  node.type = Node::Type::kLink;
  node.content = target;
  node.mode = 0777;
  return put(path, node);
}

// Erases the node and all below it. Keys are sorted, so the descendants form one run that begins
// at the path plus a slash. The slash also protects siblings: removing card1 leaves card10 and
// card1-DP-1 in place.
void Scenario::remove(const std::string& path) {
  nodes_.erase(path);
  const std::string prefix = path + "/";
  for (auto it = nodes_.lower_bound(prefix);
       it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = nodes_.erase(it);
  }
}

// Looks up without inserting, so a card that has no statistics of its own keeps answering with the
// machine's.
const Statistics& Scenario::statistics_of(const std::string& device_node) const {
  auto it = card_statistics.find(device_node);
  return it == card_statistics.end() ? statistics : it->second;
}

// The mode is set to 0400 on each call, whatever an earlier node at that path had.
Node& Scenario::set_debug_dump(int card, const std::string& text) {
  Node& dump = set_raw(debug_dump_path(card), text);
  dump.mode = 0400;
  return dump;
}

// Copies a GPU's sysfs tree, connector entries, device node, debug dump and own statistics to
// another card number. Nodes on the target that the source also has are overwritten; others
// already there stay.
void Scenario::clone_gpu(int from, int to) {
  const std::string source = card_path(from), target = card_path(to);
  const std::string old_prefix = "card" + std::to_string(from) + "-";
  const std::string new_prefix = "card" + std::to_string(to) + "-";
  // Connector names carry the card number: card0-DP-1 becomes card4-DP-1.
  auto renamed = [&](std::string path) {
    // The search goes on behind the inserted text, so the loop ends even when both prefixes are
    // equal.
    for (size_t at = path.find(old_prefix); at != std::string::npos;
         at = path.find(old_prefix, at + new_prefix.size())) {
      path.replace(at, old_prefix.size(), new_prefix);
    }
    return path;
  };
  // Collected first and stored after the loop, because put changes nodes_, which the loop is still
  // walking.
  std::vector<std::pair<std::string, Node>> copies;
  for (const auto& [path, node] : nodes_) {
    // The slash here and the dash in old_prefix keep card numbers apart: cloning card1 does not
    // pick up card10.
    const bool in_card = path == source || path.rfind(source + "/", 0) == 0;
    const bool connector_link = path.rfind("/sys/class/drm/" + old_prefix, 0) == 0;
    if (in_card || connector_link) {
      Node copy = node;
      if (copy.type == Node::Type::kLink) copy.content = renamed(copy.content);
      // 15 is the length of "/sys/class/drm/". For a connector, "card0-DP-1" is left and becomes
      // "card4-DP-1"; for a node inside the card the rest begins with a slash, or is empty for the
      // card directory itself, and is appended to the target.
      std::string relative = renamed(path.substr(in_card ? source.size() : 15));
      copies.emplace_back(in_card ? target + relative : "/sys/class/drm/" + relative, copy);
    }
  }
  // The device node and the debug dump lie outside the card's sysfs tree, so the loop misses them.
  // Either may be absent and is then skipped.
  if (const Node* drm = find(device_node(from))) copies.emplace_back(device_node(to), *drm);
  if (const Node* dump = find(debug_dump_path(from)))
    copies.emplace_back(debug_dump_path(to), *dump);
  for (auto& [path, node] : copies) put(path, node);
  auto own = card_statistics.find(device_node(from));
  if (own != card_statistics.end()) card_statistics[device_node(to)] = own->second;
}

// Returns a pointer into the table, so changes through it take effect at once, or nullptr when the
// path is unknown. Use at() where a missing node is an error.
Node* Scenario::find(const std::string& path) {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

Node& Scenario::at(const std::string& path) {
  Node* node = find(path);
  if (node == nullptr) fail("the scenario has no node " + path);
  return *node;
}

}  // namespace qvnsim
