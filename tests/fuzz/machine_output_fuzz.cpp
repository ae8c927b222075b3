// qvnsmi's CSV and JSON outputs of readings made from the input's bytes:
// texts with any bytes, numbers of any size, values missing for any reason,
// processes with any names. The JSON document parses and gives back each
// text, invalid UTF-8 as U+FFFD, and each missing value as null with its
// reason; the CSV has one line per GPU, each of one field per column,
// quoted fields well formed, and gives back each text as a terminal shows it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "csv_output.h"
#include "fuzz_support.h"
#include "gpu_reading.h"
#include "json_output.h"
#include "utf8.h"

namespace {

using qvnfuzz::expect;
using qvntools::FieldSpec;
using qvntools::GpuReading;
using qvntools::Reason;

// Bytes below 0x80 give kNone, and so does every upper byte divisible by 5: 0x80 is 128, remainder
// 3, kFailed, while 130 has remainder 0, kNone.
Reason reason_from(uint8_t byte) {
  static const Reason kReasons[] = {Reason::kNone, Reason::kNotSupported, Reason::kNoPermission,
                                    Reason::kFailed, Reason::kTimeout};
  // Mostly present, so that texts and numbers are shown.
  return byte < 0x80 ? Reason::kNone : kReasons[byte % 5];
}

// Braces evaluate left to right, so the reason byte is read before the text. The text is read even
// when the reason says it is missing, which keeps later reads at the same offsets.
qvntools::TextValue text_from(qvnfuzz::Input& in) {
  return {reason_from(in.byte()), in.counted()};
}

// The order of the reads is the input format: moving one gives every saved input another meaning.
// An input that ends early still yields a whole reading, since the zeros read past its end mean
// kNone, empty texts and no more processes.
GpuReading gpu_from(qvnfuzz::Input& in, uint32_t index) {
  GpuReading gpu;
  gpu.index = index;
  gpu.out_of_band = in.byte() & 1;
  for (qvntools::TextValue* text :
       {&gpu.name, &gpu.bus_id, &gpu.uuid, &gpu.serial, &gpu.vbios, &gpu.fw_version,
        &gpu.primary_id, &gpu.primary_core_id, &gpu.asic_type, &gpu.mmbar_type}) {
    *text = text_from(in);
  }
  gpu.processes_reason = reason_from(in.byte());
  // Up to three processes, added whatever processes_reason says; check_json expects each of them
  // in the document.
  for (uint8_t count = in.byte() % 4; count > 0; --count) {
    qvnml_process_info_t process{};
    process.pid = in.u32();
    const std::string name = in.counted();
    // copy writes no terminator. The zeroed record and the byte held back keep the name
    // terminated, and a longer name is cut.
    name.copy(process.name, sizeof process.name - 1);
    process.gpu_memory = static_cast<int64_t>(in.u64());
    process.total_memory = static_cast<int64_t>(in.u64());
    gpu.processes.push_back(process);
  }
  for (qvntools::NumberValue* number :
       {&gpu.minor_number, &gpu.pci_domain, &gpu.pci_bus, &gpu.pci_device, &gpu.pci_function,
        &gpu.pci_bdfid, &gpu.pci_device_id}) {
    *number = {reason_from(in.byte()), static_cast<int64_t>(in.u64())};
  }
  for (auto& number : gpu.numbers)
    number = {reason_from(in.byte()), static_cast<int64_t>(in.u64())};
  for (auto& word : gpu.statistics) word = {reason_from(in.byte()), static_cast<int64_t>(in.u64())};
  return gpu;
}

// A text as the CSV shows it: valid UTF-8, control characters as '?'.
std::string shown(const std::string& raw) {
  std::string text = qvntools::valid_utf8(raw);
  // Going byte by byte is sound because every byte of a multibyte UTF-8 character is 0x80 or
  // above. Without the cast, a signed char would make those bytes negative and turn them into '?'.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The fields of one CSV line, separated by ", ", quoted ones unquoted; a
// malformed line is a violation.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  // For example, "a""b", c gives a"b and then c. An empty line gives one empty field, and a
  // separator at the very end gives a last empty field.
  while (true) {
    std::string field;
    if (at < line.size() && line[at] == '"') {
      for (++at;; ++at) {
        // The loop has no bound of its own; this check ends it when the closing quote is missing.
        expect(at < line.size(), "an unclosed quote in \"%s\"", line.c_str());
        if (line[at] != '"') {
          field += line[at];
        } else if (at + 1 < line.size() && line[at + 1] == '"') {
          field += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
    } else {
      // An unquoted field also stops at a quote, so a stray quote inside it fails the separator
      // check below. With neither character left, npos is cut to the line's end.
      const size_t end = std::min(line.find_first_of(",\"", at), line.size());
      field = line.substr(at, end - at);
      at = end;
    }
    fields.push_back(field);
    if (at == line.size()) return fields;
    expect(line.compare(at, 2, ", ") == 0, "no separator after a field in \"%s\"", line.c_str());
    at += 2;
  }
}

void check_csv(const std::vector<GpuReading>& gpus, const std::vector<const FieldSpec*>& fields,
               const std::string& csv) {
  size_t start = 0;
  for (const GpuReading& gpu : gpus) {
    // Splitting at each line feed is right only if none stands inside a field, even a quoted one;
    // shown() expects '?' in its place.
    const size_t end = csv.find('\n', start);
    expect(end != std::string::npos, "fewer CSV lines than GPUs");
    const std::string line = csv.substr(start, end - start);
    expect(line.find('\r') == std::string::npos, "a raw line end in a CSV line");
    const std::vector<std::string> values = csv_fields(line);
    expect(values.size() == fields.size(), "a CSV line of %zu fields, not %zu", values.size(),
           fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const qvntools::FieldValue value = qvntools::value_of(gpu, *fields[i]);
      // Only present texts are compared by content. Numbers and missing values count just towards
      // the number of fields.
      if (value.is_text && value.reason == Reason::kNone) {
        expect(values[i] == shown(value.text), "CSV field %s is \"%s\"", fields[i]->name,
               values[i].c_str());
      }
    }
    start = end + 1;
  }
  // Each line, the last included, must end in a line feed, and no GPUs must give empty text.
  expect(start == csv.size(), "more CSV lines than GPUs");
}

// A dotted name is a path through nested objects: a.b becomes the pointer /a/b. A missing step
// makes at() throw, and nothing here catches that, so it ends the run as a crash. The result
// refers into the object, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const std::string& dotted) {
  std::string pointer = "/" + dotted;
  for (char& c : pointer) c = c == '.' ? '/' : c;
  return object.at(nlohmann::json::json_pointer(pointer));
}

void check_json(const qvnsmi::MachineReading& machine, const std::vector<const FieldSpec*>& fields,
                const std::string& text) {
  const std::vector<GpuReading>& gpus = machine.gpus;
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    qvnfuzz::violation("the JSON does not parse: %s", e.what());
  }
  if (machine.driver_version.reason == Reason::kNone) {
    expect(document.at("driver_version") == qvntools::valid_utf8(machine.driver_version.text),
           "the driver's version differs");
  }
  // Runs on across the GPUs, because the document holds one flat list in GPU order: with two
  // processes on GPU 0 and one on GPU 1, the latter is entry 2.
  size_t process = 0;
  for (size_t g = 0; g < gpus.size(); ++g) {
    const nlohmann::json& object = document.at("gpus").at(g);
    for (const FieldSpec* spec : fields) {
      const qvntools::FieldValue value = qvntools::value_of(gpus[g], *spec);
      const std::string name = qvnsmi::json_name(*spec);
      const nlohmann::json& got = member(object, name);
      if (value.reason != Reason::kNone) {
        // The value sits nested along the dotted path, but its reason is found in the GPU's
        // "unavailable" object under the whole dotted name as a single key.
        expect(got.is_null() &&
                   object.at("unavailable").at(name) == qvntools::reason_key(value.reason),
               "missing %s is not null with its reason", spec->name);
      } else if (value.is_text) {
        expect(got == qvntools::valid_utf8(value.text), "JSON text %s is %s for the bytes %s",
               spec->name, got.dump(-1, ' ', true).c_str(),
               nlohmann::json(qvntools::valid_utf8(value.text)).dump(-1, ' ', true).c_str());
      } else {
        // Only the type is checked, not the amount.
        expect(got.is_number(), "JSON number %s is no number", spec->name);
      }
    }
    for (const qvnml_process_info_t& p : gpus[g].processes) {
      const nlohmann::json& entry = document.at("processes").at(process++);
      expect(entry.at("name") == qvntools::valid_utf8(p.name) && entry.at("pid") == p.pid &&
                 entry.at("gpu") == gpus[g].index,
             "process %zu differs", process - 1);
    }
  }
  // Too few entries already throw at the lookup above; this catches extra ones.
  expect(document.at("processes").size() == process, "more processes than the GPUs have");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input in(data, size);
  qvnsmi::MachineReading machine;
  machine.driver_version = text_from(in);
  // The loop's index becomes the GPU's index, which the process entries must repeat.
  for (uint32_t count = in.byte() % 4, index = 0; index < count; ++index) {
    machine.gpus.push_back(gpu_from(in, index));
  }
  const std::vector<const FieldSpec*> fields = qvnsmi::report_fields();
  check_csv(machine.gpus, fields, qvnsmi::csv_lines(machine, fields, in.byte() & 1));
  const std::string header = qvnsmi::csv_header(fields, true);
  expect(header.find('\n') == header.size() - 1, "the CSV header is not one line");
  for (bool compact : {true, false}) {
    const std::string json = qvnsmi::json_document(machine, fields, compact);
    check_json(machine, fields, json);
    // The first line feed must be the last character, so one within a text has to be escaped. The
    // indented form only has to parse to the same content.
    expect(!compact || json.find('\n') == json.size() - 1, "compact JSON of several lines");
  }
  return 0;
}
