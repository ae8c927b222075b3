// The setters on any text a caller hands in, against a model of what may be
// written: a value is one optional sign and decimal digits, optionally one
// line end, at most 31 characters in all, that fits 32 bits and lies in the
// setter's range; such a text reaches its node exactly as given, in one
// write, and anything else reaches no node at all, with the result and the
// console line of a value outside the range. The temperature setter's
// fields are one to four digits.
// An inotify watch on the hwmon directory sees every write of the call.
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

const std::string kHwmon = "/sys/class/drm/card0/device/hwmon/hwmon2/";

struct Setter {
  const char* name;
  qvnml_return_t (*set)(qvnml_device_t*, const char*);
  const char* node;
  int64_t min;
  int64_t max;
  int64_t step;
  const char* range_warning;  // printed, with QVNML_ERROR_FAILED, outside the range
};

const Setter kSetters[] = {
    {"graphics clock", qvnml_device_set_gfx_clock, "qvn_gfx_freq_mhz", 50000000, 1500000000,
     50000000, nullptr},
    {"power cap", qvnml_device_set_power_warn, "power1_cap", 1, 19999, 1, nullptr},
    {"voltage", qvnml_device_set_power_volt, "in0_input", 761, 879, 1,
     "Warning: You can set voltage between 760 and 880 mv"},
    {"fan", qvnml_device_set_fan_pwm1, "pwm1", 1950, 5998, 1, nullptr},
};

const char* const kTemperNodes[] = {"temp1_ctrl_mode", "temp1_min", "temp1_max", "temp1_crit"};
// What a threshold's type prints when its text is refused (none for the mode).
const char* const kTemperRefusals[] = {"", "set temper min failed\n", "set temper max failed\n",
                                       "set temper crit failed\n"};

// Every node a setter may write; each call starts with all of them empty.
const char* const kWritable[] = {"qvn_gfx_freq_mhz", "power1_cap", "in0_input", "pwm1",
                                 "temp1_ctrl_mode",  "temp1_min",  "temp1_max", "temp1_crit"};

int g_watch = -1;
pid_t g_fuzz_thread = 0;

// The value of a text that is one optional sign and decimal digits with
// an optional trailing line end, when it fits 32 bits.
bool value_of(const std::string& text, int64_t* out_value) {
  constexpr size_t kLongest = 31;  // longer than any value a setter takes
  if (text.size() > kLongest) return false;
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  size_t at = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
  if (at == body.size()) return false;
  int64_t magnitude = 0;
  for (size_t i = at; i < body.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(body[i]))) return false;
    magnitude = std::min<int64_t>(magnitude * 10 + (body[i] - '0'), int64_t{1} << 40);
  }
  const int64_t value = body[0] == '-' ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out_value = value;
  return true;
}

// Writes since the last call, node by node: how many, and the bytes now held.
// Each write of the library opens the node, writes once and closes it; the
// close's event keeps inotify from merging two writes into one event.
struct Written {
  int writes = 0;
  int closes = 0;
  std::string content;
};

std::map<std::string, Written> take_writes() {
  std::map<std::string, Written> written;
  alignas(inotify_event) char buf[4096];
  ssize_t n = 0;
  while ((n = read(g_watch, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_MODIFY) && event->len > 0) ++written[event->name].writes;
      if ((event->mask & IN_CLOSE_WRITE) && event->len > 0) ++written[event->name].closes;
      p += sizeof *event + event->len;
    }
  }
  for (auto& [node, w] : written) w.content = qvnfuzz::read_whole(kHwmon + node);
  return written;
}

void empty_nodes() {
  for (const char* node : kWritable) qvnfuzz::rewrite(kHwmon + node, "");
  take_writes();
}

void expect_writes(const std::map<std::string, Written>& got,
                   const std::map<std::string, Written>& want, const char* what) {
  for (const auto& [node, w] : got) {
    auto it = want.find(node);
    expect(it != want.end(), "%s wrote %d times to %s", what, w.writes, node.c_str());
    expect(w.writes == it->second.writes && w.closes == it->second.writes &&
               w.content == it->second.content,
           "%s: %s got %d writes leaving \"%s\", not %d leaving \"%s\"", what, node.c_str(),
           w.writes, w.content.c_str(), it->second.writes, it->second.content.c_str());
  }
  for (const auto& [node, w] : want) {
    expect(got.count(node) == 1, "%s did not write %s", what, node.c_str());
  }
}

void check_setter(qvnml_device_t* gpu, const Setter& setter, const std::string& text) {
  int64_t value = 0;
  const bool accepted = value_of(text, &value) && value >= setter.min && value <= setter.max &&
                        value % setter.step == 0;
  qvnml_return_t rc = setter.set(gpu, text.c_str());
  const std::string printed = qvnfuzz::take_console();
  std::map<std::string, Written> want;
  if (accepted) {
    want[setter.node] = {1, 1, text};
    expect(rc == QVNML_SUCCESS && printed.empty(), "%s refused \"%s\" (%d, \"%s\")", setter.name,
           text.c_str(), rc, printed.c_str());
  } else if (setter.range_warning != nullptr) {
    expect(rc == QVNML_ERROR_FAILED && printed == setter.range_warning,
           "%s on \"%s\" gave %d, \"%s\"", setter.name, text.c_str(), rc, printed.c_str());
  } else {
    expect(rc == QVNML_SUCCESS && printed.empty(), "%s on \"%s\" gave %d, \"%s\"", setter.name,
           text.c_str(), rc, printed.c_str());
  }
  expect_writes(take_writes(), want, setter.name);
}

// A field's text: its bytes up to the terminator, or all five when it has none.
std::string field_text(const char (&field)[5]) {
  return std::string(field, strnlen(field, sizeof field));
}

bool digits_only(const std::string& text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Mode (type 0) takes effect alone; a threshold is followed by closing
// and opening the control mode.
void check_temper(qvnml_device_t* gpu, uint32_t type, const std::string& record) {
  auto set = qvnfuzz::exact<qvnml_temper_set_t>(0);
  memcpy(set.get(), record.data(), std::min(record.size(), sizeof *set));
  const char(*const fields[])[5] = {&set->temp_ctrl_mode, &set->temp_min, &set->temp_max,
                                    &set->temp_crit};
  qvnml_return_t rc = qvnml_device_set_temper_info(gpu, set.get(), type);
  const std::string printed = qvnfuzz::take_console();
  std::map<std::string, Written> want;
  if (type > 3) {
    expect(rc == QVNML_ERROR_FAILED && printed == "invaild temper type\n",
           "temperature type %u gave %d, \"%s\"", type, rc, printed.c_str());
  } else {
    const std::string text = field_text(*fields[type]);
    if (digits_only(text)) {
      if (type == 0) {
        want[kTemperNodes[0]] = {1, 1, text};
      } else {
        want[kTemperNodes[type]] = {1, 1, text};
        want[kTemperNodes[0]] = {2, 2, "1"};
      }
      expect(rc == QVNML_SUCCESS && printed.empty(), "temperature type %u refused \"%s\"", type,
             text.c_str());
    } else {
      expect(rc == QVNML_ERROR_FAILED && printed == kTemperRefusals[type],
             "temperature type %u on \"%s\" gave %d, \"%s\"", type, text.c_str(), rc,
             printed.c_str());
    }
  }
  expect_writes(take_writes(), want, "temperature setter");
}

}  // namespace

// The setters' settle waits (up to 7 s a call) pass at once on the fuzzing
// thread: the model checks what reaches the nodes, not when, and the test
// suite times the waits. Other threads (libFuzzer's) sleep as asked.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (syscall(SYS_gettid) == g_fuzz_thread) return 0;
  return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzz_thread = static_cast<pid_t>(syscall(SYS_gettid));
  qvnfuzz::start_machine(qvnsim::Scenario::default_machine(), /*plain=*/true);
  g_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_watch < 0 || inotify_add_watch(g_watch, kHwmon.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    qvnfuzz::cannot_start("cannot watch %s: %s", kHwmon.c_str(), strerror(errno));
  }
  qvnml_init();
  return 0;
}

// Input: a setter number (0 to 3: graphics clock, power cap, voltage, fan,
// then the text; 4: the temperature setter, then its type byte and the
// record's 20 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input input(data, size);
  const uint8_t which = input.byte() % 5;
  qvnml_device_t* gpu = nullptr;
  expect(qvnml_device_get_handle_by_index(0, &gpu) == QVNML_SUCCESS, "no GPU");
  empty_nodes();
  qvnfuzz::begin_input();
  if (which < 4) {
    const std::string bytes = input.rest();
    check_setter(gpu, kSetters[which], bytes.substr(0, bytes.find('\0')));
  } else {
    const uint32_t type = input.byte() % 5;
    check_temper(gpu, type, input.bytes(sizeof(qvnml_temper_set_t)));
  }
  qvnfuzz::end_input();
  return 0;
}
