// Field values: many numbers of one GPU in one call, each with a status of
// its own. Every field is read live from its file; a file is opened and
// read once per call however many of its fields were asked, and the call
// prints nothing and writes one trace event at most (when a file failed).
#include "qvnml.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "debug_text.h"
#include "driver_nodes.h"
#include "driver_values.h"
#include "file_read.h"
#include "nodes.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

using qvn::Dir;
using qvn::Parse;
namespace nodes = qvn::nodes;

constexpr uint32_t kMaxEntries = 1024;

constexpr int kMaxFigures = 6;

// One field: its node, and which of the node's figures it is (the node
// table says where the node lies and how its text is read; the header gives
// each field's unit). Fields of one node are read with one read of it.
struct FieldRow {
  qvnml_field_t field{};
  const qvn::DriverNode& node;
  uint8_t figure = 0;
};

constexpr FieldRow kFields[] = {
    {QVNML_FI_TEMP_INPUT, nodes::kTempInput, 0},
    {QVNML_FI_TEMP_HIGHEST, nodes::kTempHighest, 0},
    {QVNML_FI_TEMP_MIN, nodes::kTempMin, 0},
    {QVNML_FI_TEMP_MAX, nodes::kTempMax, 0},
    {QVNML_FI_TEMP_CRIT, nodes::kTempCrit, 0},
    {QVNML_FI_TEMP_CTRL_MODE, nodes::kTempCtrlMode, 0},
    {QVNML_FI_TEMP_GDDR, nodes::kGddrTemp, 0},
    {QVNML_FI_VOLTAGE, nodes::kVoltage, 0},
    {QVNML_FI_CURRENT, nodes::kCurrent, 0},
    {QVNML_FI_POWER_AVERAGE, nodes::kPowerAverage, 0},
    {QVNML_FI_POWER_CAP, nodes::kPowerCap, 0},
    {QVNML_FI_FAN_SPEED, nodes::kFanSpeed, 0},
    {QVNML_FI_FAN_MIN, nodes::kFanMin, 0},
    {QVNML_FI_FAN_MAX, nodes::kFanMax, 0},
    {QVNML_FI_FAN_PWM, nodes::kFanPwm, 0},
    {QVNML_FI_FAN_PWM_MIN, nodes::kFanPwmMin, 0},
    {QVNML_FI_FAN_PWM_MAX, nodes::kFanPwmMax, 0},
    {QVNML_FI_CLOCK_GDDR_PHYS, nodes::kClockGddrPhys, 0},
    {QVNML_FI_CLOCK_GFX, nodes::kClockGfx, 0},
    {QVNML_FI_CLOCK_ACPU, nodes::kClockAcpu, 0},
    {QVNML_FI_CLOCK_CMCU, nodes::kClockCmcu, 0},
    {QVNML_FI_CLOCK_NDF, nodes::kClockNdf, 0},
    {QVNML_FI_PCIE_SPEED_CURRENT, nodes::kLinkSpeedCurrent, 0},
    {QVNML_FI_PCIE_SPEED_MAX, nodes::kLinkSpeedMax, 0},
    {QVNML_FI_PCIE_WIDTH_CURRENT, nodes::kLinkWidthCurrent, 0},
    {QVNML_FI_PCIE_WIDTH_MAX, nodes::kLinkWidthMax, 0},
    {QVNML_FI_PCIE_GEN_CURRENT, nodes::kLinkSpeedCurrent, 1},
    {QVNML_FI_PCIE_GEN_MAX, nodes::kLinkSpeedMax, 1},
    {QVNML_FI_PCIE_AER_CORRECTABLE, nodes::kAerCorrectable, 0},
    {QVNML_FI_PCIE_AER_FATAL, nodes::kAerFatal, 0},
    {QVNML_FI_PCIE_AER_NONFATAL, nodes::kAerNonfatal, 0},
    {QVNML_FI_PCIE_EVENT, nodes::kPcieEvent, 0},
    {QVNML_FI_GPU_CORES, nodes::kGpuCore, 0},
    {QVNML_FI_GDDR_COUNT, nodes::kGddrCount, 0},
    {QVNML_FI_DISPLAY_CONNECTED, nodes::kConnectorStatus, 0},
    {QVNML_FI_UTIL_GPU, nodes::kStatusFile, 0},
    {QVNML_FI_UTIL_TDM, nodes::kStatusFile, 1},
    {QVNML_FI_UTIL_GEOM, nodes::kStatusFile, 2},
    {QVNML_FI_UTIL_3D, nodes::kStatusFile, 3},
    {QVNML_FI_UTIL_CDM, nodes::kStatusFile, 4},
    {QVNML_FI_MEM_FB_FREE, nodes::kDebugDump, 0},
    {QVNML_FI_MEM_FB_TOTAL, nodes::kDebugDump, 1},
    {QVNML_FI_MEM_FB_USED, nodes::kDebugDump, 2},
    {QVNML_FI_MEM_SYS_FREE, nodes::kDebugDump, 3},
    {QVNML_FI_MEM_SYS_TOTAL, nodes::kDebugDump, 4},
    {QVNML_FI_MEM_SYS_USED, nodes::kDebugDump, 5},
};
static_assert(std::size(kFields) == QVNML_FI_COUNT, "one row per field");

constexpr bool rows_in_field_order() {
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].field != static_cast<qvnml_field_t>(i)) return false;
  }
  return true;
}
static_assert(rows_in_field_order(), "row i is field i");

struct Answer {
  qvnml_return_t status = QVNML_ERROR_FAILED;
  int64_t value = 0;
};

// The figures of one file, each with its status.
struct Figures {
  Answer figure[kMaxFigures];
  void set_all(qvnml_return_t status) noexcept {
    for (Answer& answer : figure) answer = {status, 0};
  }
};

// The first file of a call that failed, for the call's one trace event.
struct Failure {
  int count = 0;
  char path[qvn::kPathSize] = "";
  int err = 0;  // 0: the text held no number that fits
};

// A missing node is a value the driver does not provide.
qvnml_return_t status_of_error(int err) noexcept {
  return qvn::is_missing_file(err) ? QVNML_ERROR_NOT_SUPPORTED : QVNML_ERROR_FAILED;
}

void note_failure(Failure* failure, const char* path, int err) noexcept {
  if (failure->count++ == 0) {
    qvn::copy_text(failure->path, sizeof failure->path, path);
    failure->err = err;
  }
}

// A file that could not be opened or read: every figure of it fails alike,
// and only a missing file is no failure of the call.
void file_unread(const char* path, int err, Figures* out, Failure* failure) noexcept {
  qvnml_return_t status = status_of_error(err);
  out->set_all(status);
  if (status == QVNML_ERROR_FAILED) note_failure(failure, path, err);
}

// The text as the single readings take it: the last byte read gives way to
// the terminator.
void drop_last_byte(char* text, size_t length) noexcept {
  text[length > 0 ? length - 1 : 0] = '\0';
}

Answer number_answer(bool parsed, int64_t value) noexcept {
  return parsed ? Answer{QVNML_SUCCESS, value} : Answer{QVNML_ERROR_FAILED, 0};
}

// "16.0 GT/s PCIe" is 160 tenths; the generation comes from the same text
// as at start-up. A speed that is not a number fails both.
void parse_link_speed(const char* text, Figures* out) noexcept {
  int64_t whole = 0, tenths = 0;
  if (!qvn::leading_i64(text, &whole)) {
    out->set_all(QVNML_ERROR_FAILED);
    return;
  }
  // The tenth is the digit after the point that ends the whole number.
  const char* number = text + strspn(text, " \t\n\v\f\r");
  const bool negative = number[0] == '-';
  const char* point = number + strspn(number, "+-");
  point += strspn(point, "0123456789");
  int tenth = (point[0] == '.' && point[1] >= '0' && point[1] <= '9') ? point[1] - '0' : 0;
  if (__builtin_mul_overflow(whole, 10, &tenths) ||
      __builtin_add_overflow(tenths, negative ? -tenth : tenth, &tenths)) {
    out->set_all(QVNML_ERROR_FAILED);
    return;
  }
  out->figure[0] = {QVNML_SUCCESS, tenths};
  out->figure[1] = {QVNML_SUCCESS, qvn::generation_of_speed(strtod(text, nullptr))};
}

// The figures of a sysfs attribute's text.
void parse_attribute(const qvn::DriverNode& node, const char* text, Figures* out) noexcept {
  int64_t value = 0;
  switch (node.parse) {
    case Parse::kNumber: {
      bool parsed = qvn::leading_i64(text, &value);
      out->figure[0] = number_answer(parsed, value);
      return;
    }
    case Parse::kCoreCode: {
      int32_t cores = 0;
      bool known = qvn::leading_i64(text, &value) && qvn::cores_of_code(value, &cores);
      out->figure[0] = number_answer(known, cores);
      return;
    }
    case Parse::kLinkSpeed:
      parse_link_speed(text, out);
      return;
    case Parse::kAerTotal: {
      uint64_t total = 0;
      bool found = qvn::find_total(text, node.key, &total) && total <= INT64_MAX;
      out->figure[0] = number_answer(found, static_cast<int64_t>(total));
      return;
    }
    default:
      out->set_all(QVNML_ERROR_FAILED);
      return;
  }
}

void read_attribute(const qvnml_device_t& device, const FieldRow& row, Figures* out,
                    Failure* failure) noexcept {
  const char* dir = qvn::node_dir(device, row.node);
  if (dir[0] == '\0') {  // no such directory was found at start-up
    out->set_all(QVNML_ERROR_NOT_SUPPORTED);
    return;
  }
  const qvn::DriverNode& node = row.node;
  qvn::NodePath path(dir, node.name);
  char text[qvn::kAttributeSize + 1];
  size_t length = 0;
  if (int err = qvn::read_once(path.c_str(), text, sizeof text, &length)) {
    file_unread(path.c_str(), err, out, failure);
    return;
  }
  parse_attribute(node, text, out);
  if (out->figure[row.figure].status != QVNML_SUCCESS) note_failure(failure, path.c_str(), 0);
}

// As the display status reading decides: the HDMI connector first, then
// DisplayPort; a node that is missing or unreadable says nothing attached.
void read_display(const qvnml_device_t& device, Figures* out) noexcept {
  out->figure[0] = {QVNML_SUCCESS, 0};
  if (device.card_path[0] == '\0') return;
  for (const char* connector : qvn::kConnectors) {
    char path[qvn::kPathSize];
    qvn::form_connector_path(path, sizeof path, device.card_path, connector);
    char text[qvn::kAttributeSize + 1];
    size_t length = 0;
    if (qvn::read_once(path, text, sizeof text, &length) != 0) continue;
    drop_last_byte(text, length);
    if (qvn::says_connected(text)) {
      out->figure[0].value = 1;
      return;
    }
  }
}

// As the utilisation reading reads it: one read of the file's start.
void read_utilisation(Figures* out, Failure* failure) noexcept {
  char text[qvn::kStatusRead + 1];
  size_t length = 0;
  if (int err = qvn::read_once(qvn::kStatusPath, text, qvn::kStatusRead + 1, &length)) {
    file_unread(qvn::kStatusPath, err, out, failure);
    return;
  }
  drop_last_byte(text, length);
  regmatch_t groups[6];
  if (!qvn::find_utilisation(text, strlen(text), groups)) {
    out->set_all(QVNML_ERROR_FAILED);
    note_failure(failure, qvn::kStatusPath, 0);
    return;
  }
  for (int engine = 0; engine < 5; ++engine) {
    int64_t value = 0;
    bool parsed = qvn::group_i64(text, groups[engine + 1], &value);
    out->figure[engine] = number_answer(parsed, value);
  }
}

void read_memory(const qvnml_device_t& device, Figures* out, Failure* failure) noexcept {
  char path[qvn::kPathSize];
  qvn::form_debug_dump_path(path, sizeof path, device.minor_number);
  qvn::MallocPtr<char> text;
  if (int err = qvn::read_whole(path, &text)) {
    file_unread(path, err, out, failure);
    return;
  }
  qvn::MemoryFigures pools = {};
  if (!qvn::match_memory_pools(text.get(), &pools)) {
    out->set_all(QVNML_ERROR_FAILED);
    note_failure(failure, path, 0);
    return;
  }
  // Each pool: free, total, and used = total - free (free and total are
  // digits, so the difference always fits).
  for (int pool = 0; pool < 2; ++pool) {
    const int free = 2 * pool, total = 2 * pool + 1;
    Answer* figures = &out->figure[3 * pool];
    figures[0] = number_answer(pools.present[free], pools.value[free]);
    figures[1] = number_answer(pools.present[total], pools.value[total]);
    figures[2] = number_answer(pools.present[free] && pools.present[total],
                               pools.value[total] - pools.value[free]);
  }
}

// Reads the file of a row: every figure of the file.
void read_file(const qvnml_device_t& device, const FieldRow& row, Figures* out,
               Failure* failure) noexcept {
  const Dir dir = row.node.dir;
  switch (dir) {
    case Dir::kHwmon:
    case Dir::kCard:
      read_attribute(device, row, out, failure);
      return;
    case Dir::kConnectors:
      read_display(device, out);
      return;
    case Dir::kStatusFile:
    case Dir::kDebugDump:
      // The status file is the driver's, not one GPU's: it speaks for the GPU
      // of minor number 0 alone.
      if (dir == Dir::kStatusFile && device.minor_number != 0) {
        out->set_all(QVNML_ERROR_NOT_SUPPORTED);
      } else if (geteuid() != 0) {
        out->set_all(QVNML_ERROR_NO_PERMISSION);
      } else if (dir == Dir::kStatusFile) {
        read_utilisation(out, failure);
      } else {
        read_memory(device, out, failure);
      }
      return;
  }
}

bool same_file(const FieldRow& a, const FieldRow& b) noexcept {
  return &a.node == &b.node;
}

// The answers of one call: each field's file is read the first time one of
// its fields is asked, and answers all of them.
class Answers {
 public:
  explicit Answers(const qvnml_device_t& device) noexcept : device_(device) {}

  Answer of(uint32_t field) noexcept {
    if (field >= QVNML_FI_COUNT) return {QVNML_ERROR_INVALID_ARGUMENT, 0};
    if (!answered_[field]) read(kFields[field]);
    return answers_[field];
  }
  const Failure& failure() const noexcept { return failure_; }

 private:
  void read(const FieldRow& row) noexcept {
    Figures figures;
    read_file(device_, row, &figures, &failure_);
    for (const FieldRow& other : kFields) {
      if (!same_file(row, other)) continue;
      answers_[other.field] = figures.figure[other.figure];
      answered_[other.field] = true;
    }
  }

  const qvnml_device_t& device_;
  Answer answers_[QVNML_FI_COUNT];
  bool answered_[QVNML_FI_COUNT] = {};
  Failure failure_;
};

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_field_values(qvnml_device_t* handle, uint32_t count,
                                             qvnml_field_value_t* values) noexcept {
  if (!qvn::is_current_device(handle) || (values == nullptr && count > 0) || count > kMaxEntries) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  Answers answers(*handle);
  for (uint32_t i = 0; i < count; ++i) {
    Answer answer = answers.of(values[i].field);
    values[i].status = answer.status;
    values[i].value = answer.status == QVNML_SUCCESS ? answer.value : 0;
  }
  const Failure& failure = answers.failure();
  if (failure.count > 0) {
    QVN_TRACE("%d of the files read failed, first %s: %s", failure.count, failure.path,
              failure.err != 0 ? qvn::ErrnoText(failure.err).c_str() : "no number that fits");
  }
  return QVNML_SUCCESS;
}

}  // extern "C"
