// Field values: many numbers of one GPU in one call, each with a status of
// its own. Every field is read live from its file; a file is opened and
// read once per call however many of its fields were asked, and the call
// prints nothing and writes one trace event at most (when a file failed).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "debug_text.h"
#include "driver_values.h"
#include "file_read.h"
#include "nodes.h"
#include "qvnml.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

constexpr uint32_t kMaxEntries = 1024;

// Where a field's file lies.
enum class Dir : uint8_t {
  kHwmon,       // the GPU's hwmon path
  kCard,        // the GPU's card path
  kConnectors,  // the connector status nodes under the card path
  kStatusFile,  // the driver's status file: the driver's as a whole, root only
  kDebugDump,   // the debug dump of the GPU's own debugfs directory, root only
};

// How a file's text gives its figures.
enum class Parser : uint8_t {
  kNumber,       // its leading number
  kCoreCode,     // the core layout code, as a number of cores
  kLinkSpeed,    // figure 0: tenths of GT/s; figure 1: the PCIe generation
  kAerTotal,     // the total of the key's line
  kDisplay,      // 1 when a connector says "connected", else 0
  kUtilisation,  // figures 0 to 4: GPU, TDM, GEOM, 3D, CDM percent
  kMemory,       // figures 0 to 5: fb free, total, used; sys free, total, used
};

constexpr int kMaxFigures = 6;

// One field: its file (directory and node), how the file is read, and which
// of the file's figures it is (the header gives each field's unit). Fields
// of one file name the same node constant, which is how a call reads the
// file once for all of them.
struct FieldRow {
  qvnml_field_t field{};
  Dir dir{};
  const char* node = nullptr;
  Parser parser{};
  uint8_t figure = 0;
  const char* key = nullptr;  // the AER total's line
};

constexpr char kSpeedCurrent[] = "device/current_link_speed";
constexpr char kSpeedMax[] = "device/max_link_speed";
constexpr char kStatus[] = "status";
constexpr char kDump[] = "debug_dump";

constexpr FieldRow aer(qvnml_field_t field, qvnml_pcie_err_type_t type) {
  return {field, Dir::kCard, qvn::kAerNodes[type].node, Parser::kAerTotal, 0,
          qvn::kAerNodes[type].key};
}

constexpr FieldRow kFields[] = {
    {QVNML_FI_TEMP_INPUT, Dir::kHwmon, "temp1_input", Parser::kNumber, 0},
    {QVNML_FI_TEMP_HIGHEST, Dir::kHwmon, "temp1_highest", Parser::kNumber, 0},
    {QVNML_FI_TEMP_MIN, Dir::kHwmon, "temp1_min", Parser::kNumber, 0},
    {QVNML_FI_TEMP_MAX, Dir::kHwmon, "temp1_max", Parser::kNumber, 0},
    {QVNML_FI_TEMP_CRIT, Dir::kHwmon, "temp1_crit", Parser::kNumber, 0},
    {QVNML_FI_TEMP_CTRL_MODE, Dir::kHwmon, "temp1_ctrl_mode", Parser::kNumber, 0},
    {QVNML_FI_TEMP_GDDR, Dir::kHwmon, "qvn_gddr_temp", Parser::kNumber, 0},
    {QVNML_FI_VOLTAGE, Dir::kHwmon, "in0_input", Parser::kNumber, 0},
    {QVNML_FI_CURRENT, Dir::kHwmon, "curr1_input", Parser::kNumber, 0},
    {QVNML_FI_POWER_AVERAGE, Dir::kHwmon, "power1_average", Parser::kNumber, 0},
    {QVNML_FI_POWER_CAP, Dir::kHwmon, "power1_cap", Parser::kNumber, 0},
    {QVNML_FI_FAN_SPEED, Dir::kHwmon, "fan1_input", Parser::kNumber, 0},
    {QVNML_FI_FAN_MIN, Dir::kHwmon, "fan1_min", Parser::kNumber, 0},
    {QVNML_FI_FAN_MAX, Dir::kHwmon, "fan1_max", Parser::kNumber, 0},
    {QVNML_FI_FAN_PWM, Dir::kHwmon, "pwm1", Parser::kNumber, 0},
    {QVNML_FI_FAN_PWM_MIN, Dir::kHwmon, "pwm1_min", Parser::kNumber, 0},
    {QVNML_FI_FAN_PWM_MAX, Dir::kHwmon, "pwm1_max", Parser::kNumber, 0},
    {QVNML_FI_CLOCK_GDDR_PHYS, Dir::kHwmon, "qvn_gddr_phys_freq_mhz", Parser::kNumber, 0},
    {QVNML_FI_CLOCK_GFX, Dir::kHwmon, "qvn_gfx_freq_mhz", Parser::kNumber, 0},
    {QVNML_FI_CLOCK_ACPU, Dir::kHwmon, "qvn_acpu_freq_mhz", Parser::kNumber, 0},
    {QVNML_FI_CLOCK_CMCU, Dir::kHwmon, "qvn_cmcu_freq_mhz", Parser::kNumber, 0},
    {QVNML_FI_CLOCK_NDF, Dir::kHwmon, "qvn_ndf_freq_mhz", Parser::kNumber, 0},
    {QVNML_FI_PCIE_SPEED_CURRENT, Dir::kCard, kSpeedCurrent, Parser::kLinkSpeed, 0},
    {QVNML_FI_PCIE_SPEED_MAX, Dir::kCard, kSpeedMax, Parser::kLinkSpeed, 0},
    {QVNML_FI_PCIE_WIDTH_CURRENT, Dir::kCard, "device/current_link_width", Parser::kNumber, 0},
    {QVNML_FI_PCIE_WIDTH_MAX, Dir::kCard, "device/max_link_width", Parser::kNumber, 0},
    {QVNML_FI_PCIE_GEN_CURRENT, Dir::kCard, kSpeedCurrent, Parser::kLinkSpeed, 1},
    {QVNML_FI_PCIE_GEN_MAX, Dir::kCard, kSpeedMax, Parser::kLinkSpeed, 1},
    aer(QVNML_FI_PCIE_AER_CORRECTABLE, QVNML_PCIE_ERR_CORRECTABLE),
    aer(QVNML_FI_PCIE_AER_FATAL, QVNML_PCIE_ERR_FATAL),
    aer(QVNML_FI_PCIE_AER_NONFATAL, QVNML_PCIE_ERR_NONFATAL),
    {QVNML_FI_PCIE_EVENT, Dir::kHwmon, "qvn_pcie_event", Parser::kNumber, 0},
    {QVNML_FI_GPU_CORES, Dir::kHwmon, "qvn_gpu_core", Parser::kCoreCode, 0},
    {QVNML_FI_GDDR_COUNT, Dir::kHwmon, "qvn_gddr_count", Parser::kNumber, 0},
    {QVNML_FI_DISPLAY_CONNECTED, Dir::kConnectors, "status", Parser::kDisplay, 0},
    {QVNML_FI_UTIL_GPU, Dir::kStatusFile, kStatus, Parser::kUtilisation, 0},
    {QVNML_FI_UTIL_TDM, Dir::kStatusFile, kStatus, Parser::kUtilisation, 1},
    {QVNML_FI_UTIL_GEOM, Dir::kStatusFile, kStatus, Parser::kUtilisation, 2},
    {QVNML_FI_UTIL_3D, Dir::kStatusFile, kStatus, Parser::kUtilisation, 3},
    {QVNML_FI_UTIL_CDM, Dir::kStatusFile, kStatus, Parser::kUtilisation, 4},
    {QVNML_FI_MEM_FB_FREE, Dir::kDebugDump, kDump, Parser::kMemory, 0},
    {QVNML_FI_MEM_FB_TOTAL, Dir::kDebugDump, kDump, Parser::kMemory, 1},
    {QVNML_FI_MEM_FB_USED, Dir::kDebugDump, kDump, Parser::kMemory, 2},
    {QVNML_FI_MEM_SYS_FREE, Dir::kDebugDump, kDump, Parser::kMemory, 3},
    {QVNML_FI_MEM_SYS_TOTAL, Dir::kDebugDump, kDump, Parser::kMemory, 4},
    {QVNML_FI_MEM_SYS_USED, Dir::kDebugDump, kDump, Parser::kMemory, 5},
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
void parse_attribute(const FieldRow& row, const char* text, Figures* out) noexcept {
  int64_t value = 0;
  switch (row.parser) {
    case Parser::kNumber: {
      bool parsed = qvn::leading_i64(text, &value);
      out->figure[0] = number_answer(parsed, value);
      return;
    }
    case Parser::kCoreCode: {
      int32_t cores = 0;
      bool known = qvn::leading_i64(text, &value) && qvn::cores_of_code(value, &cores);
      out->figure[0] = number_answer(known, cores);
      return;
    }
    case Parser::kLinkSpeed:
      parse_link_speed(text, out);
      return;
    case Parser::kAerTotal: {
      uint64_t total = 0;
      bool found = qvn::find_total(text, row.key, &total) && total <= INT64_MAX;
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
  const char* dir =
      qvn::base_path(device, row.dir == Dir::kHwmon ? qvn::Base::kHwmon : qvn::Base::kCard);
  if (dir[0] == '\0') {  // no such directory was found at start-up
    out->set_all(QVNML_ERROR_NOT_SUPPORTED);
    return;
  }
  qvn::NodePath path(dir, row.node);
  char text[qvn::kAttributeSize + 1];
  size_t length = 0;
  if (int err = qvn::read_once(path.c_str(), text, sizeof text, &length)) {
    file_unread(path.c_str(), err, out, failure);
    return;
  }
  parse_attribute(row, text, out);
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
  if (qvn::match_utilisation(text, groups) != 0) {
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
  if (qvn::match_memory_pools(text.get(), &pools) != 0) {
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
  switch (row.dir) {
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
      if (row.dir == Dir::kStatusFile && device.minor_number != 0) {
        out->set_all(QVNML_ERROR_NOT_SUPPORTED);
      } else if (geteuid() != 0) {
        out->set_all(QVNML_ERROR_NO_PERMISSION);
      } else if (row.dir == Dir::kStatusFile) {
        read_utilisation(out, failure);
      } else {
        read_memory(device, out, failure);
      }
      return;
  }
}

bool same_file(const FieldRow& a, const FieldRow& b) noexcept {
  return a.dir == b.dir && a.node == b.node;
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
