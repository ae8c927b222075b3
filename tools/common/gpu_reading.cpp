/*
 * Turns library calls for a GPU into a GpuReading whose values carry a Reason, and turns a
 * FieldSpec back into one of those values. read_gpus is the entry for a list: it reads the
 * driver's version once, then calls read_gpu per GPU, which gathers numbers, texts, PCI location
 * and whatever ReadOptions asks for. Failures do not stop a reading; reason_of maps a library
 * status to the Reason stored beside the value. value_of serves the output side, using the same
 * member tables that missing_reading uses to mark everything absent. The time helpers at the end
 * format the stored milliseconds.
 */
#include "gpu_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <type_traits>
#include <utility>

#include "unique_fd.h"

namespace qvntools {
namespace {

// The texts and numbers of a reading that are no field values, by the
// source that names them in the field table.
constexpr std::pair<TextSource, TextValue GpuReading::*> kTextMembers[] = {
    {TextSource::kName, &GpuReading::name},
    {TextSource::kBusId, &GpuReading::bus_id},
    {TextSource::kUuid, &GpuReading::uuid},
    {TextSource::kSerial, &GpuReading::serial},
    {TextSource::kVbios, &GpuReading::vbios},
    {TextSource::kFwVersion, &GpuReading::fw_version},
    {TextSource::kDriverVersion, &GpuReading::driver_version},
    {TextSource::kPrimaryId, &GpuReading::primary_id},
    {TextSource::kPrimaryCoreId, &GpuReading::primary_core_id},
    {TextSource::kAsicType, &GpuReading::asic_type},
    {TextSource::kMmbarType, &GpuReading::mmbar_type},
};
// Both tables drive missing_reading and value_of. A member of GpuReading left out of them would
// keep its default kFailed in a missing reading, and value_of could not find it by its source.
constexpr std::pair<TextSource, NumberValue GpuReading::*> kNumberMembers[] = {
    {TextSource::kMinorNumber, &GpuReading::minor_number},
    {TextSource::kPciDomain, &GpuReading::pci_domain},
    {TextSource::kPciBus, &GpuReading::pci_bus},
    {TextSource::kPciDevice, &GpuReading::pci_device},
    {TextSource::kPciFunction, &GpuReading::pci_function},
    {TextSource::kPciBdfid, &GpuReading::pci_bdfid},
    {TextSource::kPciDeviceId, &GpuReading::pci_device_id},
};

// The key of each reason, in the order of Reason, for JSON and metric labels.
constexpr const char* kReasonKeys[] = {"", "not_supported", "no_permission", "read_failed",
                                       "timeout"};
// Reasons index the array directly, so 5 keys must match kTimeout (4) plus one. This catches a
// missing key but not two keys in the wrong order.
static_assert(std::size(kReasonKeys) == static_cast<size_t>(Reason::kTimeout) + 1,
              "a key for each reason, in the order of Reason");

// A text of a single reading: those give "" and success when the node is
// unreadable, so an empty text counts as missing.
TextValue text_of(qvnml_return_t status, const char* text) {
  TextValue value;
  value.reason = reason_of(status);
  // The buffer is looked at only on success; after a failure the text stays empty and the reason
  // alone tells what happened.
  if (value.reason == Reason::kNone) value.text = text;
  if (value.reason == Reason::kNone && value.text.empty()) value.reason = Reason::kFailed;
  return value;
}

// The single text readings fill a caller's buffer of a size they assume;
// this one is wider than any of them.
template <typename Reading>
TextValue read_text(qvnml_device_t* handle, Reading reading) {
  char text[256] = {};
  // The order of evaluation does not matter here: the argument is a pointer to the buffer, and
  // text_of reads through it only after the call has returned.
  return text_of(reading(handle, text), text);
}

NumberValue number_of(qvnml_return_t status, int64_t value) {
  NumberValue number;
  // On failure the value stays 0, so a caller must look at the reason before it takes 0 for a
  // measurement.
  number.reason = reason_of(status);
  if (number.reason == Reason::kNone) number.value = value;
  return number;
}

// The driver's GPU statistics through the aggregate query, which asks
// /dev/dri/card0 whatever GPU it is given: only that GPU's are its own.
void read_statistics(GpuReading* reading) {
  // Needs minor_number and handle already set in the reading. An unreadable minor counts as not
  // being card 0, so its statistics become kNotSupported.
  const bool own =
      reading->minor_number.reason == Reason::kNone && reading->minor_number.value == 0;
  if (!own) {
    reading->statistics.fill({Reason::kNotSupported, 0});
    return;
  }
  qvnml_device_query_t query = {};
  if (qvnml_device_query(reading->handle, &query) == -1) {
    reading->statistics.fill({Reason::kFailed, 0});
    return;
  }
  // With 41 words in all, each DMOS run has 9. A change in the struct's run length stops the build
  // here instead of writing past the statistics array.
  static_assert(5 + 4 * std::extent_v<decltype(query.DMOSStatActive)> == kStatisticWords,
                "five words, then four runs of the DMOS statistics");
  // The order of the puts is the word numbering that FieldSpec::word relies on: bValid is 0,
  // DMOSStatActive starts at 5, DMOSStatBlocked at 14, DMOSStatIdle at 23 and DMOSStatCumulative
  // at 32, ending at 40.
  size_t n = 0;
  const auto put = [&](uint64_t word) {
    reading->statistics[n++] = {Reason::kNone, static_cast<int64_t>(word)};
  };
  for (uint64_t word : {query.bValid, query.GpuStatActive, query.GpuStatBlocked, query.GpuStatIdle,
                        query.GpuStatCumulative}) {
    put(word);
  }
  for (const auto* run : {&query.DMOSStatActive, &query.DMOSStatBlocked, &query.DMOSStatIdle,
                          &query.DMOSStatCumulative}) {
    for (uint64_t word : *run) put(word);
  }
}

}  // namespace

// Any status without a case of its own becomes kFailed. No status yields kTimeout;
// timed_out_reading brings that reason in itself.
Reason reason_of(qvnml_return_t status) {
  switch (status) {
    case QVNML_SUCCESS:
      return Reason::kNone;
    case QVNML_ERROR_NOT_SUPPORTED:
      return Reason::kNotSupported;
    case QVNML_ERROR_NO_PERMISSION:
      return Reason::kNoPermission;
    default:
      return Reason::kFailed;
  }
}

// kNone gives an empty key, so callers use this for missing values.
const char* reason_key(Reason reason) {
  return kReasonKeys[static_cast<size_t>(reason)];
}

std::vector<qvnml_device_t*> all_gpus() {
  std::vector<qvnml_device_t*> handles;
  uint32_t count = 0;
  // A failed count gives an empty list, the same result as a machine without GPUs.
  if (qvnml_device_get_count_all(&count) != QVNML_SUCCESS) return handles;
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* handle = nullptr;
    // A GPU whose handle cannot be had is left out, so a position in the result equals the
    // library's index only while none is skipped.
    if (qvnml_device_get_handle_by_index_all(i, &handle) == QVNML_SUCCESS)
      handles.push_back(handle);
  }
  return handles;
}

qvnml_return_t read_processes(qvnml_device_t* handle, std::vector<qvnml_process_info_t>* out) {
  // Room for a GPU's usual processes at the first call, so that one call
  // lists them; more are asked for only when the driver lists more.
  constexpr size_t kFirstRoom = 64;
  out->assign(kFirstRoom, qvnml_process_info_t{});
  // Processes may start between the calls: ask again while they grow.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // count goes in as the room available and comes back as the number of processes, which is why
    // it is set anew from the vector on every attempt.
    uint32_t count = static_cast<uint32_t>(out->size());
    qvnml_return_t rc =
        qvnml_device_get_processes(handle, &count, out->empty() ? nullptr : out->data());
    if (rc == QVNML_SUCCESS) {
      // Drops the unused entries: with room for 64 and 3 processes listed, the vector shrinks to
      // 3.
      out->resize(count);
      return rc;
    }
    if (rc != QVNML_ERROR_INSUFFICIENT_SIZE) {
      out->clear();
      return rc;
    }
    // The 8 spare entries absorb processes that start before the next call: if the driver lists
    // 100, the next attempt has room for 108.
    out->resize(count + 8);
  }
  // Four attempts were all too small. The list is emptied so that no partial result passes for a
  // full one.
  out->clear();
  return QVNML_ERROR_FAILED;
}

TextValue read_driver_version(qvnml_device_t* handle) {
  qvnml_driver_version_t version = {};
  TextValue value = text_of(qvnml_device_get_driver_version(handle, &version), version.kmd);
  // The version can arrive as the text "N/A" with a success status; it is turned into a missing
  // value so that it is not shown as a version.
  if (value.text == "N/A") value = {Reason::kFailed, ""};
  return value;
}

namespace {

// The field values asked for (every one when none is named), in one call;
// the others are left kNotSupported.
void read_numbers(qvnml_device_t* handle, const std::vector<qvnml_field_t>& wanted,
                  GpuReading* reading) {
  // One slot per field the library knows; only the first count slots are filled in and passed on.
  std::array<qvnml_field_value_t, QVNML_FI_COUNT> values{};
  uint32_t count = 0;
  if (wanted.empty()) {
    for (uint32_t f = 0; f < QVNML_FI_COUNT; ++f) values[count++].field = f;
  } else {
    reading->numbers.fill({Reason::kNotSupported, 0});
    for (qvnml_field_t f : wanted) {
      // Unknown field numbers are skipped because they would index past numbers below. The check
      // on count keeps a list with many duplicates from overrunning values.
      if (f < QVNML_FI_COUNT && count < values.size()) values[count++].field = f;
    }
  }
  if (qvnml_device_get_field_values(handle, count, values.data()) != QVNML_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    // Results are stored by field number, not by position, so the order of the wanted list has no
    // effect and a duplicate just writes its slot again. Each field has its own status, so one can
    // fail while the rest are kept.
    reading->numbers[values[i].field] = {reason_of(values[i].status), values[i].value};
  }
}

// The PCI device id of the GPU of a DRM minor, from the device node of its
// PCI device ("0x0a17\n"), which the library reads for no field.
NumberValue read_device_id(const NumberValue& minor) {
  // Without a minor there is no path to build, so the id is missing for the same reason as the
  // minor.
  if (minor.reason != Reason::kNone) return {minor.reason, 0};
  const std::string path = "/sys/class/drm/card" + std::to_string(minor.value) + "/device/device";
  const UniqueFd node(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A node that does not exist means the system offers no such id; any other error from open, such
  // as a refused permission, counts as a failed read.
  if (!node.valid()) return {errno == ENOENT ? Reason::kNotSupported : Reason::kFailed, 0};
  char text[32] = {};
  // One byte is held back so that the zero-filled buffer stays terminated for strtoul.
  const ssize_t got = ::read(node.get(), text, sizeof text - 1);
  char* end = nullptr;
  const unsigned long id = got > 0 ? strtoul(text, &end, 16) : 0;
  // The test of got comes first because end is still null when nothing was read. The whole text
  // must be one hexadecimal number of at most 16 bits, optionally ended by a newline: "0x0a17\n"
  // gives 2583, while "0x0a17 x" is refused.
  if (got <= 0 || end == text || (*end != '\n' && *end != '\0') || id > 0xffff) {
    return {Reason::kFailed, 0};
  }
  return {Reason::kNone, static_cast<int64_t>(id)};
}

}  // namespace

// Leaves identity on and numbers empty, and an empty list makes read_numbers ask for every field.
ReadOptions values_and_identity() {
  ReadOptions options;
  options.processes = false;
  options.driver_version = false;
  options.statistics = false;
  options.details = false;
  options.device_id = false;
  return options;
}

// Later steps lean on earlier ones: the PCI numbers need the outcome of bus_id, and both
// read_device_id and read_statistics need minor_number. Groups not asked for are marked
// kNotSupported explicitly, since the members start as kFailed.
GpuReading read_gpu(const GpuRef& gpu, const ReadOptions& options) {
  qvnml_device_t* handle = gpu.handle;
  GpuReading reading;
  reading.index = gpu.index;
  reading.handle = handle;
  reading.read_at_ms = now_ms();
  reading.driver_version = {Reason::kNotSupported, ""};

  read_numbers(handle, options.numbers, &reading);

  char name[64] = {};
  reading.name = text_of(qvnml_device_get_name(handle, name, sizeof name), name);
  qvnml_pci_info_t pci = {};
  reading.bus_id = text_of(qvnml_device_get_pci_info(handle, &pci), pci.bus_id);
  if (options.identity) {
    reading.serial = read_text(handle, qvnml_device_get_serial);
    reading.vbios = read_text(handle, qvnml_device_get_vbios_version);
    reading.fw_version = read_text(handle, qvnml_device_get_fw_ver);
  } else {
    reading.serial = reading.vbios = reading.fw_version = {Reason::kNotSupported, ""};
  }
  // The uuid is the serial text under a second name, so it shares the serial's reason too,
  // including when identity is off.
  reading.uuid = reading.serial;
  if (options.details) {
    reading.primary_id = read_text(handle, qvnml_device_get_primary_id);
    reading.primary_core_id = read_text(handle, qvnml_device_get_primary_core_id);
    reading.asic_type = read_text(handle, qvnml_device_get_asci_type);
    reading.mmbar_type = read_text(handle, qvnml_device_get_pcie_mmbar_type);
  } else {
    const TextValue unread{Reason::kNotSupported, ""};
    reading.primary_id = reading.primary_core_id = reading.asic_type = reading.mmbar_type = unread;
  }
  uint32_t minor = 0;
  // Kept apart from number_of because minor is passed by value and must be filled before it is
  // copied.
  const qvnml_return_t minor_status = qvnml_device_get_minor_number(handle, &minor);
  reading.minor_number = number_of(minor_status, minor);
  // The numbers come from the same call as the bus identifier and follow its outcome: if that text
  // is missing or empty, domain, bus, device, function and bdfid are all kFailed.
  const qvnml_return_t pci_status =
      reading.bus_id.reason == Reason::kNone ? QVNML_SUCCESS : QVNML_ERROR_FAILED;
  reading.pci_domain = number_of(pci_status, static_cast<int64_t>(pci.domain));
  reading.pci_bus = number_of(pci_status, static_cast<int64_t>(pci.bus));
  reading.pci_device = number_of(pci_status, static_cast<int64_t>(pci.device));
  reading.pci_function = number_of(pci_status, static_cast<int64_t>(pci.func));
  reading.pci_bdfid = number_of(pci_status, static_cast<int64_t>(pci.bdfid));
  reading.pci_device_id = options.device_id ? read_device_id(reading.minor_number)
                                            : NumberValue{Reason::kNotSupported, 0};
  if (options.processes) {
    reading.processes_reason = reason_of(read_processes(handle, &reading.processes));
  }
  if (options.statistics) {
    read_statistics(&reading);
  } else {
    reading.statistics.fill({Reason::kNotSupported, 0});
  }
  return reading;
}

// A reading in which nothing is known, each value missing for `reason`.
GpuReading missing_reading(uint32_t index, qvnml_device_t* handle, Reason reason) {
  GpuReading reading;
  reading.index = index;
  reading.handle = handle;
  const NumberValue none{reason, 0};
  const TextValue no_text{reason, ""};
  reading.numbers.fill(none);
  reading.statistics.fill(none);
  for (const auto& [source, member] : kTextMembers) reading.*member = no_text;
  for (const auto& [source, member] : kNumberMembers) reading.*member = none;
  reading.processes_reason = reason;
  return reading;
}

GpuReading timed_out_reading(const GpuRef& gpu) {
  // Starts with everything missing for kTimeout, then replaces only the name, bus identifier and
  // minor number. The PCI numbers keep kTimeout although pci is filled below.
  GpuReading reading = missing_reading(gpu.index, gpu.handle, Reason::kTimeout);
  reading.timed_out = true;
  reading.read_at_ms = now_ms();  // the reading given up at its deadline
  char name[64] = {};
  reading.name = text_of(qvnml_device_get_name(gpu.handle, name, sizeof name), name);
  qvnml_pci_info_t pci = {};
  reading.bus_id = text_of(qvnml_device_get_pci_info(gpu.handle, &pci), pci.bus_id);
  // The call first, then its value: the order of a call's arguments is
  // unspecified.
  uint32_t minor = 0;
  const qvnml_return_t minor_status = qvnml_device_get_minor_number(gpu.handle, &minor);
  reading.minor_number = number_of(minor_status, minor);
  return reading;
}

std::vector<GpuReading> read_gpus(const std::vector<GpuRef>& gpus, const ReadOptions& options) {
  TextValue driver_version{Reason::kNotSupported, ""};
  // The check for an empty list must stay: front() on an empty vector is undefined.
  if (options.driver_version && !gpus.empty()) {
    driver_version = read_driver_version(gpus.front().handle);
  }
  std::vector<GpuReading> readings;
  readings.reserve(gpus.size());
  for (const GpuRef& gpu : gpus) {
    readings.push_back(read_gpu(gpu, options));
    // Replaces the kNotSupported that read_gpu puts there. If the version was not asked for, the
    // same reason is written again.
    readings.back().driver_version = driver_version;
  }
  return readings;
}

namespace {

FieldValue number_value(const NumberValue& number) {
  FieldValue value;
  value.reason = number.reason;
  value.number = number.value;
  return value;
}

FieldValue text_value(const TextValue& text) {
  FieldValue value;
  // Set even when the text is missing, so that the output side still knows the kind of the field.
  value.is_text = true;
  value.reason = text.reason;
  value.text = text.text;
  return value;
}

// The fan speed in percent of the highest the GPU gives, rounded; missing
// for the reason its speed or its highest is missing.
NumberValue fan_percent(const GpuReading& reading) {
  const NumberValue& speed = reading.numbers[QVNML_FI_FAN_SPEED];
  const NumberValue& highest = reading.numbers[QVNML_FI_FAN_MAX];
  if (speed.reason != Reason::kNone) return {speed.reason, 0};
  if (highest.reason != Reason::kNone) return {highest.reason, 0};
  // Guards the division below against zero and treats a highest speed that is not positive as no
  // usable scale.
  if (highest.value <= 0) return {Reason::kNotSupported, 0};
  // In 128 bits: a driver's speed of any 64-bit value must not overflow.
  const __int128 percent = (static_cast<__int128>(speed.value) * 200 + highest.value) /
                           (static_cast<__int128>(highest.value) * 2);
  // Adding half the divisor rounds to nearest: speed 1500 of 4000 gives (300000 + 4000) / 8000 =
  // 38 for 37.5 percent. A speed above the highest gives more than 100. Only a result that does
  // not fit 64 bits is refused.
  if (percent > INT64_MAX || percent < INT64_MIN) return {Reason::kFailed, 0};
  return {Reason::kNone, static_cast<int64_t>(percent)};
}

}  // namespace

// Sources that are computed or indexed have a case here; the others are found in the member
// tables. The spec must be consistent: field below QVNML_FI_COUNT for kNone, and word within the
// statistics for kStatistic.
FieldValue value_of(const GpuReading& reading, const FieldSpec& spec) {
  switch (spec.text) {
    case TextSource::kNone:
      return number_value(reading.numbers[spec.field]);
    case TextSource::kIndex:
      return number_value({Reason::kNone, reading.index});
    case TextSource::kStatistic:
      return number_value(reading.statistics[static_cast<size_t>(spec.word)]);
    case TextSource::kFanPercent:
      return number_value(fan_percent(reading));
    case TextSource::kTimestamp: {
      FieldValue value = text_value({Reason::kNone, local_time_text(reading.read_at_ms)});
      // The timestamp carries both forms, so a caller can take the raw milliseconds without
      // parsing the local text.
      value.number = reading.read_at_ms;
      return value;
    }
    default:
      break;
  }
  for (const auto& [source, member] : kNumberMembers) {
    if (source == spec.text) return number_value(reading.*member);
  }
  for (const auto& [source, member] : kTextMembers) {
    if (source == spec.text) return text_value(reading.*member);
  }
  // Reached only by a source with neither a case nor a table entry; the default FieldValue reports
  // it as kFailed.
  return {};
}

int64_t now_ms() {
  // Uses the system clock because the result is shown as a date. That clock can be set back, so
  // differences between two readings are not reliable durations.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The broken-down local time of a time in milliseconds, and its milliseconds.
std::pair<tm, int> local_parts(int64_t ms) {
  // Splits the time in two because time_t here holds whole seconds: 1500 ms becomes second 1 and
  // 500 ms.
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm local = {};
  // The reentrant form fills the caller's own struct, where localtime would share one static
  // buffer between threads.
  localtime_r(&seconds, &local);
  return {local, static_cast<int>(ms % 1000)};
}

}  // namespace

std::string local_time_text(int64_t ms) {
  const auto [local, millis] = local_parts(ms);
  char text[64];
  snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

std::string iso8601_text(int64_t ms) {
  const auto [local, millis] = local_parts(ms);
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  char text[64];
  // The sign is printed on its own and the parts are made absolute, so a negative offset reads
  // correctly: -210 minutes gives "-03:30", and -30 keeps its sign as "-00:30".
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, millis, offset < 0 ? '-' : '+', labs(offset) / 60, labs(offset) % 60);
  return text;
}

}  // namespace qvntools
