// Test support: every test runs the shipped library against the virtual
// GPU in a private mount namespace (entered by the test binary's main).
#ifndef QVN_TESTS_GPU_TEST_H_
#define QVN_TESTS_GPU_TEST_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvnml.h"
#include "sandbox.h"
#include "scenario.h"

namespace qvntest {

// One event of the trace log, as the library wrote it.
struct TraceEvent {
  std::string time;  // "2026-12-22 15:51:46.784673"
  std::string source;
  int line = 0;
  std::string function;
  std::string message;
};

// The parts of an event that tests compare: source unit, function, message.
struct Ev {
  std::string source;
  std::string function;
  std::string message;
  bool operator==(const Ev& other) const {
    return source == other.source && function == other.function && message == other.message;
  }
};
void PrintTo(const Ev& ev, std::ostream* os);

// A row of a case table prints as its name in gtest's messages.
#define QVN_ROW_NAMED(Row)                                \
  friend void PrintTo(const Row& row, std::ostream* os) { \
    *os << row.name;                                      \
  }

// Events of the trace log (by default /tmp/smi.log); a line that does not
// start an event continues the message of the one before.
std::vector<TraceEvent> read_trace(const std::string& log = "/tmp/smi.log");
std::vector<Ev> trace_events();
// Events from index `from` on, for a test that ignores what came before.
std::vector<Ev> trace_events_since(size_t from);
// Events from index `from` on that a given function owns.
std::vector<Ev> trace_events_of(const std::string& function, size_t from = 0);
// Trace log text.
std::string read_file(const std::string& path);

// Runs fn and returns what it printed on standard output.
std::string capture_stdout(const std::function<void()>& fn);

// Outcome of a call made by an unprivileged child process.
struct ChildOutcome {
  int32_t result = 0;
  std::string out;  // its standard output
};
constexpr uid_t kUnprivilegedUid = 65534;

// Tests of unprivileged callers need a second user, which a user namespace
// (the tests run as a normal user) does not have.
#define SKIP_WITHOUT_SECOND_USER()                                                 \
  do {                                                                             \
    if (qvnsim::in_user_namespace()) GTEST_SKIP() << "needs root to switch users"; \
  } while (0)

class GpuTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the virtual GPU with the scenario (again, when a test changes the
  // machine). Each test starts with the registry as fresh as after loading.
  void boot(const qvnsim::Scenario& scenario = qvnsim::Scenario::default_machine());
  qvnsim::DriverClient& driver() { return sandbox_->driver(); }

  // Runs fn in a child whose user is unprivileged and hands back its result
  // and output. Skips the test where no second user exists (user namespace).
  ChildOutcome as_unprivileged(const std::function<int32_t()>& fn);

  qvnml_device_t* handle(uint32_t index);

 private:
  std::unique_ptr<qvnsim::Sandbox> sandbox_;
};

// One T, every byte `fill`, whose last byte lies right before a page that
// can be neither read nor written: a call that goes past the T ends the
// process.
template <typename T>
class Guarded {
 public:
  explicit Guarded(unsigned char fill) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (sizeof(T) / page + 2) * page;
    base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) throw std::runtime_error("no memory for a guarded record");
    char* guard = static_cast<char*>(base_) + size_ - page;
    if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("no guard page");
    object_ = reinterpret_cast<T*>(guard - sizeof(T));
    memset(static_cast<void*>(object_), fill, sizeof(T));
  }
  ~Guarded() { munmap(base_, size_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  void* base_;
  size_t size_;
  T* object_;
};

// Paths of the default machine.
inline const std::string kCard0 = "/sys/class/drm/card0";
inline const std::string kCard1 = "/sys/class/drm/card1";
inline const std::string kHwmon0 = kCard0 + "/device/hwmon/hwmon2";
inline const std::string kHwmon1 = kCard1 + "/device/hwmon/hwmon3";

// Source units, as trace events name them.
inline const std::string kSmi = "src/qvn_smi.cpp";
inline const std::string kUtils = "src/qvn_smi_utils.cpp";
inline const std::string kCommon = "src/qvn_smi_common_api.cpp";
inline const std::string kClock = "src/qvn_smi_clock_api.cpp";
inline const std::string kTemper = "src/qvn_smi_temper_api.cpp";
inline const std::string kPcie = "src/qvn_smi_pcie_api.cpp";

// The default machine with `count` GPUs of the maker: card0 and card1 as
// always, every further card k a copy of card1 at bus 0000:(3+k):00.0 with
// the chip id QVN0A17F4<kk> and the temperature 50 + k.
qvnsim::Scenario machine_with_gpus(int count);
std::string card_path(int card);
std::string hwmon_path(int card);  // of machine_with_gpus' cards
std::string bus_id_of(int card);   // of machine_with_gpus' cards

// A process that lives, under a chosen name, until the owner goes.
class LivingProcess {
 public:
  explicit LivingProcess(const std::string& name);
  ~LivingProcess();
  LivingProcess(const LivingProcess&) = delete;
  LivingProcess& operator=(const LivingProcess&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// The pid of a process that has exited and been reaped.
uint32_t exited_pid();

// Runs fn in a child process and hands back its result; a child that has
// not answered within the deadline is killed and the result is nullopt.
std::optional<int32_t> within_deadline(const std::function<int32_t()>& fn, int seconds);

// The two trace events of read_from_node after a successful read.
std::vector<Ev> read_events(const std::string& shown_text, int read_size);
// The trace events of write_to_node storing the text in an existing node
// whose driver answers with `refused` (an errno; 0 takes the text).
std::vector<Ev> write_events(const std::string& path, const std::string& text, int refused = 0);

}  // namespace qvntest

#endif  // QVN_TESTS_GPU_TEST_H_
