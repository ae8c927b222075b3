#include "json_output.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "field_display.h"
#include "process_command.h"
#include "tool_version.h"
#include "utf8.h"

namespace qvnsmi {

std::string json_name(const qvntools::FieldSpec& spec) {
  std::string name = spec.name;
  const size_t last = name.rfind('.');
  if (last != std::string::npos && find_field(name.substr(0, last))) name[last] = '_';
  return name;
}

namespace {

// Objects keep the order in which their members are put: the table's.
using json = nlohmann::ordered_json;
using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// A number in display units: an integer when the field shows no decimals.
json json_number(const FieldSpec& spec, int64_t value) {
  if (spec.divisor == 1 && spec.decimals == 0) return value;
  const double shown = display_value(spec, value);
  if (spec.decimals == 0) return static_cast<int64_t>(std::llround(shown));
  return shown;
}

// Puts a value at the place its dotted name gives ("temperature.gpu").
void put(json* object, const std::string& name, json value) {
  json* place = object;
  size_t start = 0;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
    place = &(*place)[name.substr(start, dot - start)];
    start = dot + 1;
  }
  (*place)[name.substr(start)] = std::move(value);
}

json gpu_object(const GpuReading& gpu, const std::vector<const FieldSpec*>& fields) {
  json object = json::object();
  json unavailable = json::object();
  for (const FieldSpec* spec : fields) {
    const FieldValue value = qvntools::value_of(gpu, *spec);
    const std::string name = json_name(*spec);
    if (value.reason != Reason::kNone) {
      put(&object, name, nullptr);
      unavailable[name] = qvntools::reason_key(value.reason);
    } else if (value.is_text) {
      put(&object, name, qvntools::valid_utf8(value.text));
    } else {
      put(&object, name, json_number(*spec, value.number));
    }
  }
  if (!gpu.out_of_band && gpu.processes_reason != Reason::kNone) {
    unavailable["processes"] = qvntools::reason_key(gpu.processes_reason);
  }
  object["unavailable"] = std::move(unavailable);
  return object;
}

json process_list(const MachineReading& machine) {
  const FieldSpec& mib = *find_field("memory.used");
  json processes = json::array();
  for (const GpuReading& gpu : machine.gpus) {
    for (const qvnml_process_info_t& process : gpu.processes) {
      processes.push_back({{"gpu", gpu.index},
                           {"pid", process.pid},
                           {"name", qvntools::valid_utf8(process.name)},
                           {"command", qvntools::valid_utf8(qvntools::process_command(process))},
                           {"gpu_memory", json_number(mib, process.gpu_memory)},
                           {"total_memory", json_number(mib, process.total_memory)}});
    }
  }
  return processes;
}

std::vector<const FieldSpec*> named(std::initializer_list<const char*> names) {
  std::vector<const FieldSpec*> specs;
  for (const char* name : names) specs.push_back(find_field(name));
  return specs;
}

}  // namespace

std::vector<const FieldSpec*> summary_fields(bool out_of_band) {
  if (out_of_band) {
    return named({"index", "name", "pci.bus_id", "pci.device_id", "vbios_version", "fw_version",
                  "temperature.gpu", "voltage", "fan.speed", "clocks.gr", "clocks.mem",
                  "clocks.acpu", "clocks.cmcu", "clocks.ndf", "memory.total"});
  }
  return named({"index", "name", "pci.bus_id", "temperature.gpu", "fan.speed", "power.draw",
                "power.limit", "clocks.gr", "clocks.mem", "memory.used", "memory.total",
                "utilization.gpu", "display.active"});
}

std::vector<const FieldSpec*> report_fields() {
  std::vector<const FieldSpec*> specs;
  for (const FieldSpec& spec : qvntools::fields()) {
    if (*spec.group) specs.push_back(&spec);  // the time is the document's
  }
  return specs;
}

std::string json_document(const MachineReading& machine,
                          const std::vector<const FieldSpec*>& fields, bool compact) {
  json document = json::object();
  document["tool_version"] = kToolVersion;
  document["library_version"] = qvnml_library_version();
  document["timestamp"] = qvntools::iso8601_text(machine.read_at_ms);
  json unavailable = json::object();
  if (machine.driver_version.reason == Reason::kNone) {
    document["driver_version"] = qvntools::valid_utf8(machine.driver_version.text);
  } else {
    document["driver_version"] = nullptr;
    unavailable["driver_version"] = qvntools::reason_key(machine.driver_version.reason);
  }
  document["out_of_band"] = machine.out_of_band;
  document["unavailable"] = std::move(unavailable);
  json gpus = json::array();
  for (const GpuReading& gpu : machine.gpus) gpus.push_back(gpu_object(gpu, fields));
  document["gpus"] = std::move(gpus);
  document["processes"] = process_list(machine);
  // The driver's texts need not be UTF-8: each was made valid above, every
  // invalid byte a U+FFFD as in the other outputs, which the dump's own
  // replacement (which can merge bytes) then never meets.
  return document.dump(compact ? -1 : 2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qvnsmi
