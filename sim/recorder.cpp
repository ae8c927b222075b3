#include "recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "driver_abi.h"
#include "stand_in.h"
#include "unique_fd.h"

namespace qvnsim {
namespace {

// An attribute is read up to this size; a longer one is cut (and noted).
constexpr size_t kMaxNodeBytes = 1 << 20;
// Bounds of the walk, whatever loops or floods the tree holds.
constexpr int kMaxDepth = 12;
constexpr size_t kMaxNodes = 20000;
// The per-process answer's room, as the library gives it.
constexpr uint32_t kProcessRoom = 1000000;
// Reads of one directory that may miss the deadline before the rest of it
// is recorded as delayed without being read: a hung GPU's hwmon directory
// costs three deadlines, not one for each of its nodes.
constexpr int kLatePerDirectory = 3;

// Values that move while the machine runs, by node name.
const char* const kMovingValues[] = {"temp*_input",   "power*_average", "power*_input",
                                     "fan*_input",    "curr*_input",    "in*_input",
                                     "qvn_*freq_mhz", "qvn_gddr_temp"};

// Files of the PCI device directory that are binary, map the device or act
// when touched; the PCI side is recorded from the bus instead.
const char* const kSkippedDeviceFiles[] = {"config", "rom",    "resource*", "vpd",
                                           "remove", "rescan", "reset",     "reset_method"};
// The only subtree of the PCI device directory that belongs to the GPU's
// readings: the rest (power, msi_irqs, drm, sound, i2c, ...) is left out.
const char* const kKeptDeviceDirectories[] = {"hwmon"};

// Redacted nodes, by name, and the placeholder stem of their values.
const std::pair<const char*, const char*> kRedacted[] = {{"qvn_chip_id", "chip-id"},
                                                         {"qvn_gpu_primary_id", "primary-id"},
                                                         {"qvn_gpu_primary_core_id", "core-id"},
                                                         {"*serial*", "serial"},
                                                         {"*uuid*", "uuid"}};

bool matches_any(const std::string& name, const char* const* patterns, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (::fnmatch(patterns[i], name.c_str(), 0) == 0) return true;
  }
  return false;
}

template <size_t N>
bool matches_any(const std::string& name, const char* const (&patterns)[N]) {
  return matches_any(name, patterns, N);
}

std::string base_name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}
std::string dir_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
bool is_under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// "/a/b/../c/./d" -> "/a/c/d"; ".." above the root stays at the root.
std::string normalized(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The path from directory `from` to `to`, both absolute and normalized.
std::string relative_path(const std::string& from, const std::string& to) {
  auto split = [](const std::string& path) {
    std::vector<std::string> parts;
    for (size_t at = 1; at < path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      parts.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  const std::vector<std::string> a = split(from), b = split(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) out += (out.empty() ? "" : "/") + b[i];
  return out.empty() ? "." : out;
}

bool under_driver_roots(const std::string& path) {
  for (const char* root : kDriverRoots) {
    if (is_under(path, root)) return true;
  }
  return false;
}

// JSON holds text: bytes that are no UTF-8 become U+FFFD (and are noted).
bool make_utf8(std::string& text) {
  std::string out;
  bool clean = true;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length != 0 && i + length <= text.size() && !(length == 2 && c < 0xc2);
    for (size_t k = 1; valid && k < length; ++k) valid = (text[i + k] & 0xc0) == 0x80;
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      clean = false;
      ++i;
    }
  }
  text = std::move(out);
  return clean;
}

// ---- reads with a deadline ----

struct ReadResult {
  int open_errno = 0;
  int read_errno = 0;
  off_t error_offset = 0;
  std::string bytes;
  bool cut = false;
};

ReadResult read_node(const std::string& path) {
  ReadResult result;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    result.open_errno = errno;
    return result;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.read_errno = errno;
      result.error_offset = static_cast<off_t>(result.bytes.size());
      return result;
    }
    if (n == 0) return result;
    result.bytes.append(buf, static_cast<size_t>(n));
    if (result.bytes.size() >= kMaxNodeBytes) {
      result.bytes.resize(kMaxNodeBytes);
      result.cut = true;
      return result;
    }
  }
}

// Runs each piece of work in a worker of its own and waits for it up to
// the deadline; a worker that misses it is abandoned, still blocked, and
// owns nothing but its shared state. A driver that hangs every read would
// leave a worker per node: past kMaxAbandoned, no more work is tried (the
// walk also stops reading a directory in which kLatePerDirectory reads
// were late).
class Deadline {
 public:
  static constexpr int kMaxAbandoned = 64;

  explicit Deadline(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // True when the work finished in time.
  bool run(std::function<void()> work) {
    if (abandoned_ >= kMaxAbandoned) {
      gave_up_ = true;
      return false;
    }
    struct State {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
    };
    auto state = std::make_shared<State>();
    std::thread worker([state, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->done_cv.wait_for(lock, timeout_, [&] { return state->done; })) {
      lock.unlock();
      worker.join();
      return true;
    }
    worker.detach();
    ++abandoned_;
    return false;
  }

  bool stuck() const { return abandoned_ > 0; }
  // True once work was refused for the abandoned workers.
  bool gave_up() const { return gave_up_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  int abandoned_ = 0;
  bool gave_up_ = false;
};

// A read within the deadline; false when it missed it.
bool read_within(Deadline& deadline, const std::string& path, ReadResult* out) {
  auto result = std::make_shared<ReadResult>();
  if (!deadline.run([result, path] { *result = read_node(path); })) return false;
  *out = std::move(*result);
  return true;
}

// ---- the walk of the driver's trees ----

enum class DirKind { kRoot, kPlain, kDevice };

class Walker {
 public:
  Walker(const RecordOptions& options, Deadline& deadline, Recording& out)
      : options_(options), deadline_(deadline), out_(out) {}

  void walk_roots() {
    for (const char* root : kDriverRoots) mapped_.emplace_back(root, root);
    for (const char* root : kDriverRoots) {
      struct stat st = {};
      if (::lstat(on_disk(root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out_.notes.push_back(std::string(root) + " is not there: nothing recorded of it");
        continue;
      }
      out_.scenario.directory(root).mode = st.st_mode & 07777;
      walk(root, root, 0, DirKind::kRoot);
    }
  }

  // The file nodes whose values move, in path order.
  const std::vector<std::string>& moving() const { return moving_; }
  // Where a recorded file is read from.
  std::string real_of(const std::string& rec) const { return on_disk(real_of_.at(rec)); }

 private:
  std::string on_disk(const std::string& path) const { return options_.root + path; }

  std::vector<std::string> list(const std::string& real) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(on_disk(real).c_str()), ::closedir);
    if (!dir) {
      out_.notes.push_back("cannot list " + real + ": " + std::strerror(errno));
      return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string text = name;
      if (!make_utf8(text)) {
        out_.notes.push_back(real + "/" + text + ": a name that is no text, left out");
        continue;
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Where a link leads, as a real path (links resolve within the tree).
  std::string resolve(const std::string& real_dir, const std::string& target) const {
    return normalized(target[0] == '/' ? target : real_dir + "/" + target);
  }

  // The recorded path of a real path under a mapped directory; "" for none.
  std::string recorded_of(const std::string& real) const {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& entry : mapped_) {
      if (is_under(real, entry.first) && (!best || entry.first.size() > best->first.size())) {
        best = &entry;
      }
    }
    return best ? best->second + real.substr(best->first.size()) : "";
  }

  bool read_link(const std::string& real, std::string* out_target) {
    char buf[4096];
    ssize_t n = ::readlink(on_disk(real).c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
    out_target->assign(buf, static_cast<size_t>(n));
    return true;
  }

  // The links of a directory that lead out of the driver's trees to a
  // directory that is recorded in their place, shortest target first, so
  // that a link into a followed directory stays a link.
  std::map<std::string, std::string> links_to_follow(const std::string& recorded,
                                                     const std::string& real,
                                                     const std::vector<std::string>& names,
                                                     DirKind kind) {
    std::vector<std::pair<std::string, std::string>> candidates;  // target, name
    for (const std::string& name : names) {
      if (kind != DirKind::kRoot && name != "device") continue;
      std::string target;
      struct stat st = {};
      if (::lstat(on_disk(real + "/" + name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
          !read_link(real + "/" + name, &target)) {
        continue;
      }
      const std::string resolved = resolve(real, target);
      if (under_driver_roots(resolved) || !recorded_of(resolved).empty()) continue;
      if (::stat(on_disk(resolved).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      candidates.emplace_back(resolved, name);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    std::map<std::string, std::string> follow;  // link name -> real target
    for (const auto& [resolved, name] : candidates) {
      if (!recorded_of(resolved).empty()) continue;
      follow[name] = resolved;
      mapped_.emplace_back(resolved, recorded + "/" + name);
    }
    return follow;
  }

  void walk(const std::string& recorded, const std::string& real, int depth, DirKind kind) {
    if (depth > kMaxDepth) {
      out_.notes.push_back(recorded + ": deeper than " + std::to_string(kMaxDepth) +
                           " levels, not recorded further");
      return;
    }
    const std::vector<std::string> names = list(real);
    const std::map<std::string, std::string> follow = links_to_follow(recorded, real, names, kind);
    for (const std::string& name : names) {
      if (out_.scenario.nodes().size() >= kMaxNodes) {
        if (!capped_) {
          out_.notes.push_back("more than " + std::to_string(kMaxNodes) +
                               " nodes: the rest left out");
        }
        capped_ = true;
        return;
      }
      const std::string rec = recorded + "/" + name;
      auto followed = follow.find(name);
      if (followed != follow.end()) {
        struct stat st = {};
        if (::stat(on_disk(followed->second).c_str(), &st) != 0) continue;
        out_.scenario.directory(rec).mode = st.st_mode & 07777;
        walk(rec, followed->second, depth + 1, child_kind(rec));
      } else {
        record_entry(rec, real + "/" + name, depth, kind);
      }
    }
  }

  DirKind child_kind(const std::string& recorded) const {
    return ::fnmatch("/sys/class/drm/*/device", recorded.c_str(), FNM_PATHNAME) == 0
               ? DirKind::kDevice
               : DirKind::kPlain;
  }

  void record_entry(const std::string& rec, const std::string& real, int depth, DirKind kind) {
    struct stat st = {};
    if (::lstat(on_disk(real).c_str(), &st) != 0) return;  // gone meanwhile
    const std::string name = base_name(rec);
    const mode_t mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      record_link(rec, real);
    } else if (S_ISDIR(st.st_mode)) {
      if (kind == DirKind::kDevice && !matches_any(name, kKeptDeviceDirectories)) return;
      out_.scenario.directory(rec).mode = mode;
      walk(rec, real, depth + 1, child_kind(rec));
    } else if (S_ISFIFO(st.st_mode)) {
      Node& node = out_.scenario.set_raw(rec, "");
      node.type = Node::Type::kFifo;
      node.mode = mode;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // A device node is never read: a DRM node's read waits for events.
      out_.scenario.set_raw(rec, "").mode = mode;
    } else if (S_ISREG(st.st_mode)) {
      if (kind == DirKind::kDevice && matches_any(name, kSkippedDeviceFiles)) return;
      record_file(rec, real, mode);
    }
  }

  // A link into a recorded directory points at its recorded place; any
  // other keeps its text.
  void record_link(const std::string& rec, const std::string& real) {
    std::string target;
    if (!read_link(real, &target)) return;
    const std::string place = recorded_of(resolve(dir_name(real), target));
    if (!place.empty() && resolve(dir_name(rec), target) != place) {
      target = relative_path(dir_name(rec), place);
    }
    if (!make_utf8(target))
      out_.notes.push_back(rec + ": bytes of the link that are no text replaced");
    out_.scenario.link(rec, target);
  }

  void record_file(const std::string& rec, const std::string& real, mode_t mode) {
    ReadResult result;
    Node node;
    node.mode = mode;
    int& late = late_reads_[dir_name(rec)];
    const bool skipped = late >= kLatePerDirectory;
    if (skipped || !read_within(deadline_, on_disk(real), &result)) {
      node.delay_ms = kDelayPerDeadline * deadline_.timeout().count();
      const std::string why = skipped ? "not read, after " + std::to_string(kLatePerDirectory) +
                                            " late reads in its directory"
                                      : "no answer within the deadline";
      out_.notes.push_back(rec + ": " + why + "; recorded with a delay of " +
                           std::to_string(node.delay_ms) + " ms");
      if (!skipped) ++late;
    } else {
      node.open_errno = result.open_errno;
      node.read_errno = result.read_errno;
      node.read_error_offset = result.error_offset;
      node.content = std::move(result.bytes);
      if (result.cut) out_.notes.push_back(rec + ": cut at " + std::to_string(kMaxNodeBytes));
      if (!make_utf8(node.content)) out_.notes.push_back(rec + ": bytes that are no text replaced");
      if (node.open_errno == 0 && node.read_errno == 0 &&
          matches_any(base_name(rec), kMovingValues)) {
        moving_.push_back(rec);
      }
    }
    out_.scenario.set_raw(rec, "") = node;
    real_of_[rec] = real;
  }

  const RecordOptions& options_;
  Deadline& deadline_;
  Recording& out_;
  std::vector<std::pair<std::string, std::string>> mapped_;  // real directory, recorded path
  std::map<std::string, std::string> real_of_;               // recorded file -> real path
  std::vector<std::string> moving_;
  bool capped_ = false;                    // the node limit was reached
  std::map<std::string, int> late_reads_;  // by recorded directory
};

// ---- moving values ----

bool integer_of(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || (*end != '\0' && std::string(end) != "\n")) return false;
  *out = value;
  return true;
}

// Reads each moving value samples - 1 more times, `interval` apart; one
// that moved is recorded as drift between the lowest and highest seen,
// with the greatest step that divides every move.
void sample_moving(const RecordOptions& options, Deadline& deadline, const Walker& walker,
                   Scenario& scenario) {
  std::map<std::string, std::vector<int64_t>> seen;
  for (const std::string& path : walker.moving()) {
    int64_t value = 0;
    if (integer_of(scenario.at(path).content, &value)) seen[path].push_back(value);
  }
  for (int round = 1; round < options.samples && !seen.empty(); ++round) {
    std::this_thread::sleep_for(options.interval);
    for (auto& [path, values] : seen) {
      ReadResult result;
      int64_t value = 0;
      if (read_within(deadline, walker.real_of(path), &result) && result.open_errno == 0 &&
          result.read_errno == 0 && integer_of(result.bytes, &value)) {
        values.push_back(value);
      }
    }
  }
  for (const auto& [path, values] : seen) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    if (*low == *high) continue;
    int64_t step = 0;
    for (int64_t value : values) step = std::gcd(step, value - values.front());
    scenario.at(path).drift = Drift{*low, *high, std::max<int64_t>(step, 1)};
  }
}

// ---- the driver's statistics ----

std::string comm_of(pid_t pid) {
  ReadResult result = read_node("/proc/" + std::to_string(pid) + "/comm");
  if (result.open_errno != 0 || result.read_errno != 0) return "";
  if (!result.bytes.empty() && result.bytes.back() == '\n') result.bytes.pop_back();
  std::string name = result.bytes.substr(0, kProcessNameMax);
  // A replaced byte takes three: cut back to the kernel's length, at the
  // start of a character.
  if (!make_utf8(name) && name.size() > kProcessNameMax) {
    size_t cut = kProcessNameMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

// A listed process as the scenario keeps it. The recorder is "caller";
// a stand-in of a replay is the process it stands for; process 1 is kept
// without a name, since every machine has one (the replay lists its own);
// any other living process is kept with its name, a gone one without.
ProcessRecord process_of(const ProcessStatsRecord& raw) {
  ProcessRecord record;
  std::copy(std::begin(raw.counters), std::end(raw.counters), record.counters.begin());
  record.pid = raw.pid;
  // A pid above any pid_max names no process that could be looked up.
  if (raw.pid > INT32_MAX) return record;
  uint32_t recorded = 0;
  std::string name;
  if (static_cast<pid_t>(raw.pid) == ::getpid()) {
    record.caller = true;
    record.pid = 0;
  } else if (stand_in_of(static_cast<pid_t>(raw.pid), &recorded, &name)) {
    record.pid = recorded;
    record.name = name;
  } else if (raw.pid != 1) {
    record.name = comm_of(static_cast<pid_t>(raw.pid));
  }
  return record;
}

struct StatisticsAnswers {
  int gpu_errno = 0;
  int process_errno = 0;
  std::array<uint64_t, kGpuWords> gpu_words{};
  std::vector<ProcessStatsRecord> records;
};

int statistics_request(int fd, void* answer, uint32_t room, uint32_t kind) {
  StatisticsArgument argument{reinterpret_cast<uintptr_t>(answer), room, kind};
  return ::ioctl(fd, kStatisticsRequest, &argument) == 0 ? 0 : errno;
}

StatisticsAnswers ask_statistics(int fd) {
  StatisticsAnswers answers;
  answers.gpu_errno =
      statistics_request(fd, answers.gpu_words.data(), sizeof answers.gpu_words, kKindGpu);
  std::vector<ProcessStatsRecord> room(kProcessRoom / sizeof(ProcessStatsRecord));
  std::memset(room.data(), 0, room.size() * sizeof room[0]);
  answers.process_errno = statistics_request(
      fd, room.data(), static_cast<uint32_t>(room.size() * sizeof room[0]), kKindProcessMemory);
  for (const ProcessStatsRecord& record : room) {
    if (answers.process_errno != 0 || record.pid == 0) break;
    answers.records.push_back(record);
  }
  return answers;
}

// Issues the statistics request on every DRM node, as the library does.
void record_statistics(const RecordOptions& options, Deadline& deadline, Recording& out) {
  std::vector<std::string> drm_nodes;
  for (const auto& [path, node] : out.scenario.nodes()) {
    if (dir_name(path) == "/dev/dri" && node.type == Node::Type::kFile && node.delay_ms == 0) {
      drm_nodes.push_back(path);
    }
  }
  for (const std::string& path : drm_nodes) {
    auto answers = std::make_shared<StatisticsAnswers>();
    auto open_errno = std::make_shared<int>(0);
    const std::string file = options.root + path;
    bool in_time = deadline.run([answers, open_errno, file] {
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) {
        *open_errno = errno;
        return;
      }
      *answers = ask_statistics(fd.get());
    });
    Node& node = out.scenario.at(path);
    if (!in_time) {
      out.notes.push_back(path + ": the statistics request did not answer within the deadline");
      continue;
    }
    if (*open_errno != 0) {
      node.open_errno = *open_errno;
      continue;
    }
    if (answers->gpu_errno == ENOTTY && answers->process_errno == ENOTTY) continue;
    node.statistics = true;
    Statistics& stats = out.scenario.card_statistics[path];
    stats.gpu_words = answers->gpu_words;
    stats.gpu_result = -answers->gpu_errno;
    stats.process_result = -answers->process_errno;
    for (const ProcessStatsRecord& raw : answers->records) {
      stats.processes.push_back(process_of(raw));
    }
  }
}

// ---- the PCI bus ----

bool hex_of(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n')) return false;
  *out = value;
  return true;
}

uint64_t hex_attribute(Deadline& deadline, const std::string& dir, const char* name) {
  ReadResult result;
  uint64_t value = 0;
  if (read_within(deadline, dir + "/" + name, &result) && result.open_errno == 0) {
    hex_of(result.bytes, &value);
  }
  return value;
}

// One window of BAR4, mapped read-only at its page-aligned offset as
// libpciaccess maps it; the part beyond the BAR (or the file) stays zero.
std::string window_of(int fd, uint64_t limit, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  if (offset >= limit) return bytes;
  const size_t mapped = static_cast<size_t>(std::min<uint64_t>(length, limit - offset));
  void* at = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (at == MAP_FAILED) return bytes;
  std::memcpy(&bytes[0], at, mapped);
  ::munmap(at, mapped);
  return bytes;
}

template <typename T>
T at_offset(const std::string& window, size_t offset) {
  T value;
  std::memcpy(&value, window.data() + offset, sizeof value);
  return value;
}

// The firmware's fields from resource4; false when it cannot be mapped.
bool read_windows(const std::string& resource4, PciDevice& device) {
  UniqueFd fd(::open(resource4.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st = {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  const uint64_t limit = std::min<uint64_t>(device.bar4_size, static_cast<uint64_t>(st.st_size));
  const std::string board = window_of(fd.get(), limit, kBoardWindowOffset, 4096);
  const std::string firmware = window_of(fd.get(), limit, kFirmwareWindowOffset, 19440);
  const std::string cmcu = window_of(fd.get(), limit, kCmcuWindowOffset, 440);
  BoardWindow& b = device.board;
  b.frequency_index = at_offset<uint32_t>(board, 1560);
  b.ndf_index = at_offset<uint32_t>(board, 1564);
  b.acpu_freq = at_offset<uint32_t>(board, 1584);
  b.cmcu_freq = at_offset<uint32_t>(board, 1604);
  b.fw_version = at_offset<uint32_t>(board, 1688);
  b.voltage_code = at_offset<uint32_t>(board, 1696);
  b.designer = at_offset<uint8_t>(board, 1700);
  b.version = at_offset<uint8_t>(board, 1701);
  b.memory_clock_index = at_offset<uint32_t>(board, 2820);
  b.memory_total = at_offset<uint64_t>(board, 2832);
  const std::string vbios = firmware.substr(104, 64);
  device.firmware.vbios_version = vbios.substr(0, vbios.find('\0'));
  make_utf8(device.firmware.vbios_version);
  device.firmware.temperature = at_offset<uint32_t>(firmware, 168);
  device.cmcu.fan_speed = at_offset<uint32_t>(cmcu, 252);
  return true;
}

// The BAR4 line of "resource": start, end, flags.
void read_bar4(Deadline& deadline, const std::string& dir, PciDevice& device) {
  ReadResult result;
  if (!read_within(deadline, dir + "/resource", &result) || result.open_errno != 0) return;
  size_t line_start = 0;
  for (int line = 0; line < 4 && line_start != std::string::npos; ++line) {
    line_start = result.bytes.find('\n', line_start);
    if (line_start != std::string::npos) ++line_start;
  }
  if (line_start == std::string::npos) return;
  unsigned long long start = 0, end = 0;
  if (std::sscanf(result.bytes.c_str() + line_start, "%llx %llx", &start, &end) != 2) return;
  if (start == 0 || end <= start) return;
  device.bar4_base = start;
  device.bar4_size = end - start + 1;
}

PciDevice pci_device_of(Deadline& deadline, const std::string& dir, const std::string& location,
                        uint16_t vendor, std::vector<std::string>& notes) {
  PciDevice device;
  device.location = location;
  device.vendor = vendor;
  device.device = hex_attribute(deadline, dir, "device");
  device.class_code = hex_attribute(deadline, dir, "class");
  device.revision = hex_attribute(deadline, dir, "revision");
  device.subsystem_vendor = hex_attribute(deadline, dir, "subsystem_vendor");
  device.subsystem_device = hex_attribute(deadline, dir, "subsystem_device");
  char driver[4096];
  ssize_t n = ::readlink((dir + "/driver").c_str(), driver, sizeof driver - 1);
  if (n > 0) device.driver = base_name(std::string(driver, static_cast<size_t>(n)));
  struct stat st = {};
  device.probe_fails = ::stat((dir + "/config").c_str(), &st) != 0;
  read_bar4(deadline, dir, device);
  if (device.bar4_size != 0 && !read_windows(dir + "/resource4", device)) {
    notes.push_back(location + ": BAR4 could not be mapped (" + std::strerror(errno) +
                    "): its firmware fields are recorded as zero");
  }
  return device;
}

// The maker's devices on the bus, in bus order.
void record_pci(const RecordOptions& options, Deadline& deadline, Recording& out) {
  const std::string devices = options.root + "/sys/bus/pci/devices";
  PciBus& bus = out.scenario.pci;
  bus = PciBus{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(devices.c_str()), ::closedir);
  if (!dir) {
    bus.present = false;
    return;
  }
  std::vector<std::string> locations;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') locations.push_back(entry->d_name);
  }
  std::sort(locations.begin(), locations.end());
  for (const std::string& location : locations) {
    const std::string device_dir = devices + "/" + location;
    const uint64_t vendor = hex_attribute(deadline, device_dir, "vendor");
    if (vendor != QVNSIM_MAKER_VENDOR_ID) continue;
    bus.devices.push_back(
        pci_device_of(deadline, device_dir, location, static_cast<uint16_t>(vendor), out.notes));
  }
}

// ---- redaction ----

// Each distinct value gets the stem and its number in the order met, so
// that a recording of a redacted replay gives the same placeholders.
class Placeholders {
 public:
  std::string of(const std::string& stem, const std::string& value) {
    auto [it, added] = values_.emplace(value, "");
    if (added) it->second = stem + "-" + std::to_string(++counts_[stem]);
    return it->second;
  }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, int> counts_;
};

void redact(Scenario& scenario) {
  Placeholders placeholders;
  std::vector<Node*> files;
  for (const auto& [path, node] : scenario.nodes()) {
    Node* file = scenario.find(path);
    if (file->type != Node::Type::kFile) continue;
    files.push_back(file);
    for (const auto& [pattern, stem] : kRedacted) {
      if (::fnmatch(pattern, base_name(path).c_str(), 0) != 0) continue;
      std::string value = file->content;
      const bool line_end = !value.empty() && value.back() == '\n';
      if (line_end) value.pop_back();
      if (!value.empty()) file->content = placeholders.of(stem, value) + (line_end ? "\n" : "");
      break;
    }
  }
  // The same values elsewhere (a debug dump that quotes a chip id) go too.
  for (Node* file : files) {
    for (const auto& [value, placeholder] : placeholders.values()) {
      if (value.size() < 4) continue;
      for (size_t at = file->content.find(value); at != std::string::npos;
           at = file->content.find(value, at + placeholder.size())) {
        file->content.replace(at, value.size(), placeholder);
      }
    }
  }
  Placeholders names;
  for (auto& [node, stats] : scenario.card_statistics) {
    for (ProcessRecord& record : stats.processes) {
      if (!record.name.empty()) record.name = names.of("process", record.name);
    }
  }
}

}  // namespace

Recording record_machine(const RecordOptions& options) {
  Recording out;
  if (options.root.empty() && ::geteuid() != 0) {
    out.notes.push_back(
        "not run as root: the debugfs files, BAR4 and root-only attributes are "
        "recorded as this user meets them");
  }
  Deadline deadline(options.timeout);
  Walker walker(options, deadline, out);
  walker.walk_roots();
  sample_moving(options, deadline, walker, out.scenario);
  // A copy has no driver, and a device node in it would open this
  // machine's device: its statistics are not asked for.
  if (options.root.empty()) record_statistics(options, deadline, out);
  record_pci(options, deadline, out);
  if (options.redact) redact(out.scenario);
  if (deadline.gave_up()) {
    out.notes.push_back("after " + std::to_string(Deadline::kMaxAbandoned) +
                        " reads that did not answer, the nodes left were not read: they are "
                        "recorded as delayed too");
  }
  out.reader_stuck = deadline.stuck();
  return out;
}

}  // namespace qvnsim
