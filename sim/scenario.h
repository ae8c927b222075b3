// A scenario describes the machine that the virtual GPU plays: the files
// the qvngpu driver exports (sysfs attributes, connector status files, AER
// texts, debugfs files, DRM device nodes) with their contents and
// behaviour, the answers of the driver's statistics request, and the PCI
// bus with the firmware's BAR4 windows.
#ifndef QVNSIM_SCENARIO_H_
#define QVNSIM_SCENARIO_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver_abi.h"
#include "pci_bus.h"

namespace qvnsim {

// The trees that the driver model serves; every node lies under one.
inline const std::array<const char*, 3> kDriverRoots = {"/sys/class/drm",
                                                        "/sys/kernel/debug/qvngpu", "/dev/dri"};

// A numeric value that wanders within bounds while the machine is live.
struct Drift {
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
};

struct Node {
  // A FIFO stands where a hostile or broken system put one at a node's
  // path: its reader waits for a writer that never comes.
  enum class Type { kFile, kDirectory, kLink, kFifo };
  Type type = Type::kFile;
  std::string content;  // file: exactly what a read shows; link: its target
  mode_t mode = 0444;
  int open_errno = 0;           // every open fails with this error
  int write_open_errno = 0;     // opens for writing fail with this error
  int read_errno = 0;           // reads fail with this error...
  off_t read_error_offset = 0;  // ...when they start at or past this offset
  int write_errno = 0;          // the driver refuses stores with this error
  // Answers to successive stores, first store first (0 takes it); stores
  // past the list's end are answered by write_errno.
  std::vector<int> write_errnos;
  // Contents that successive opens show in turn, the last one repeated
  // (a counter that rises while a test runs).
  std::vector<std::string> sequence;
  // Contents of successive reads from the start, whichever open makes them
  // (a value that changes between a reader's probe and its read).
  std::vector<std::string> read_sequence;
  // Every read waits this long before its answer (a slow or hung driver);
  // the model answers every other request meanwhile.
  int64_t delay_ms = 0;
  bool endless = false;  // a file without end: reads past the content show it over again
  std::optional<Drift> drift;
  bool statistics = false;  // answers the driver's statistics request
};

// The longest process name the kernel keeps (its task name, less the end).
constexpr size_t kProcessNameMax = 15;

// One per-process record of the statistics request.
struct ProcessRecord {
  uint32_t pid = 0;
  bool caller = false;  // stands for the process that issues the request
  // The process's name on the recorded machine: the replay starts a
  // stand-in under it, whose pid the driver model answers in place of `pid`.
  std::string name;
  pid_t stand_in = 0;  // set while a replay runs, never written to a scenario
  std::array<int64_t, kProcessCounters> counters{};
};

struct Statistics {
  std::array<uint64_t, kGpuWords> gpu_words{};
  int gpu_result = 0;      // what the GPU statistics request returns (< 0: -errno)
  int process_result = 0;  // what the per-process request returns
  std::vector<ProcessRecord> processes;
};

class Scenario {
 public:
  // Two plausible GPUs of the maker with every node present.
  static Scenario default_machine();
  // The default machine as its JSON text.
  static const std::string& default_json();
  // Throws std::runtime_error with a message naming the faulty entry.
  static Scenario parse(const std::string& json_text);
  static Scenario load(const std::string& path);
  std::string dump() const;

  // A driver attribute: reads show the value and a line end.
  Node& set(const std::string& path, const std::string& value);
  // A file whose reads show exactly these bytes.
  Node& set_raw(const std::string& path, const std::string& bytes);
  Node& directory(const std::string& path);
  Node& link(const std::string& path, const std::string& target);
  // Removes the node and everything below it.
  void remove(const std::string& path);
  Node* find(const std::string& path);
  Node& at(const std::string& path);  // throws when absent

  // Adds card `to` as a copy of card `from`: its sysfs tree (connectors
  // renamed for the new card), its DRM node with its statistics, and its
  // debug dump.
  void clone_gpu(int from, int to);
  // The GPU's own debug dump, /sys/kernel/debug/qvngpu/gpuNN/debug_dump (NN
  // the card number in two digits), readable by root only.
  Node& set_debug_dump(int card, const std::string& text);

  const std::map<std::string, Node>& nodes() const { return nodes_; }

  // What a statistics node answers: its own statistics when it has them,
  // else the machine's.
  const Statistics& statistics_of(const std::string& device_node) const;

  Statistics statistics;
  // Statistics of single DRM nodes ("/dev/dri/card1"), each GPU its own.
  std::map<std::string, Statistics> card_statistics;
  PciBus pci;

 private:
  Node& put(const std::string& path, Node node);
  std::map<std::string, Node> nodes_;
};

// "EIO" -> EIO; throws on an unknown name.
int errno_from_name(const std::string& name);
std::string errno_name(int err);

}  // namespace qvnsim

#endif  // QVNSIM_SCENARIO_H_
