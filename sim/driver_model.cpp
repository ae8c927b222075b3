/*
 * Keeps a tree of simulated driver files in memory and answers file operations on it, with 0 or a
 * count for success and a negative errno for failure. Nodes are found by full path; open turns a
 * path into a handle that read and write use until release drops it. Each node also counts its
 * accesses and logs its writes, which counts, writes and content report. Calls may come from
 * several threads, so the state is guarded by mutex_; find, render, read_locked and the two answer
 * helpers take no lock and expect it to be held. A read's delay is only reported, and wait_out
 * does the waiting apart from it.
 */
#include "driver_model.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "driver_abi.h"
#include "proc_text.h"

namespace qvnsim {
namespace {

// A drifting value moves at most once in this time, however often it is read, so reads close
// together agree.
constexpr auto kDriftPeriod = std::chrono::milliseconds(500);

// Searching backwards from position 0 can match only at the start, which makes this a plain prefix
// test.
bool is_sysfs(const std::string& path) {
  return path.rfind("/sys/class/drm", 0) == 0;
}

// sysfs shows a stored value with one line end, whatever the writer sent.
std::string as_shown(std::string value) {
  // Only one line end is taken off: "5" and "5\n" both show as "5\n", while "5\n\n" stays as it
  // is. An empty value shows as a lone line end.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value + "\n";
}

// The kernel reports the calling thread; the process is its thread group.
pid_t thread_group_of(pid_t tid) {
  const std::string status = proc_text("/proc/" + std::to_string(tid) + "/status");
  // The leading line end ties the match to the start of a line, and the 6 added below skips it
  // together with the five characters of "Tgid:". strtol passes over the blank that follows.
  // Without such a line the thread's own id is returned.
  const size_t at = status.find("\nTgid:");
  if (at == std::string::npos) return tid;
  return static_cast<pid_t>(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

// Writes into the caller's memory, as the driver's copy_to_user would.
bool copy_to_caller(pid_t caller, uint64_t addr, const void* data, size_t size) {
  // The const_cast is there because iovec has no const form; the local side is only read from.
  struct iovec local = {const_cast<void*>(data), size};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory, not ours
  struct iovec remote = {reinterpret_cast<void*>(addr), size};
  // A short transfer counts as failure too. The kernel allows this call only where the model's
  // process has the right to access the caller's memory.
  return process_vm_writev(caller, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A read of a file without end: the text again and again, from `offset` on.
int repeat(const std::string& text, char* buf, size_t size, off_t offset) {
  // The position wraps at the end of the text, which must not be empty because of the modulo. With
  // the text "abc", offset 4 and size 4, the first step copies "bc" from position 1 and the second
  // copies "ab" from position 0.
  for (size_t done = 0; done < size;) {
    size_t at = (static_cast<size_t>(offset) + done) % text.size();
    size_t step = std::min(size - done, text.size() - at);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the bytes of a read, no C string
    memcpy(buf + done, text.data() + at, step);
    done += step;
  }
  return static_cast<int>(size);
}

}  // namespace

// Copies the scenario's nodes, so later writes change the model and not the scenario. Without
// live, drifting nodes keep their value.
DriverModel::DriverModel(const Scenario& scenario, bool live)
    : statistics_(scenario.statistics), card_statistics_(scenario.card_statistics), live_(live) {
  for (const auto& [path, node] : scenario.nodes()) nodes_[path].node = node;
}

// The pointer leads into nodes_ itself, so it may be used only while mutex_ is held.
DriverModel::Live* DriverModel::find(const std::string& path) {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

const DriverModel::Live* DriverModel::find(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Knows three kinds of path: the root, a node of the scenario, and a directory that exists only
// because some node lies below it.
int DriverModel::getattr(const std::string& path, struct stat* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  *out = {};
  out->st_uid = 0;
  out->st_gid = 0;
  out->st_nlink = 1;
  if (path == "/") {
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    return 0;
  }
  const Live* live = find(path);
  bool is_ancestor = false;
  if (live == nullptr) {
    // Directories above the driver's roots, such as /sys and /sys/class.
    auto it = nodes_.lower_bound(path + "/");
    // The first key not less than "/sys/" is below /sys if any key is, so one lookup settles it.
    // The slash keeps "/sys" from matching a key such as "/system/x".
    is_ancestor = it != nodes_.end() && it->first.rfind(path + "/", 0) == 0;
    if (!is_ancestor) return -ENOENT;
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    return 0;
  }
  const Node& node = live->node;
  switch (node.type) {
    case Node::Type::kDirectory:
      out->st_mode = S_IFDIR | node.mode;
      out->st_nlink = 2;
      break;
    case Node::Type::kLink:
      out->st_mode = S_IFLNK | 0777;
      // For a link the content is the target, and its length is the size lstat is expected to
      // give.
      out->st_size = static_cast<off_t>(node.content.size());
      break;
    case Node::Type::kFifo:
      out->st_mode = S_IFIFO | node.mode;
      break;
    case Node::Type::kFile:
      out->st_mode = S_IFREG | node.mode;
      // sysfs reports a page for every attribute; debugfs and device nodes 0.
      out->st_size = is_sysfs(path) ? 4096 : 0;
      break;
  }
  return 0;
}

// Directories need no list of children: the keys that share the prefix lie next to each other in
// the ordered map, and the names are cut out of them.
int DriverModel::list(const std::string& path, std::vector<std::string>* out_names) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string prefix = path == "/" ? "/" : path + "/";
  // "card0-DP-1" sorts between "card0" and "card0/...", so names repeat
  // out of order.
  std::set<std::string> unique;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0;
       ++it) {
    // Only the part up to the next slash is a child's name: below /sys/class/drm, the key
    // /sys/class/drm/card0/device/x yields "card0".
    std::string rest = it->first.substr(prefix.size());
    unique.insert(rest.substr(0, rest.find('/')));
  }
  std::vector<std::string> names(unique.begin(), unique.end());
  const Live* live = find(path);
  // No names can mean an empty directory, which succeeds with an empty list, or a path that is no
  // directory, which fails. The root succeeds even when the model has no nodes.
  if (names.empty() && (live == nullptr || live->node.type != Node::Type::kDirectory)) {
    return path == "/" ? 0 : -ENOENT;
  }
  *out_names = std::move(names);
  return 0;
}

int DriverModel::readlink(const std::string& path, std::string* out_target) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Live* live = find(path);
  if (live == nullptr) return -ENOENT;
  if (live->node.type != Node::Type::kLink) return -EINVAL;
  *out_target = live->node.content;
  return 0;
}

// The order of the checks decides which error the caller sees: an unknown path, a directory, the
// node's general open error, then the errors meant for writers.
int DriverModel::open(const std::string& path, int flags, uint64_t* out_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  Live* live = find(path);
  if (live == nullptr) return -ENOENT;
  if (live->node.type == Node::Type::kDirectory) return -EISDIR;
  // Counted before the checks below, so an open that the node refuses still shows in the counts.
  ++live->counts.opens;
  const Node& node = live->node;
  if (node.open_errno != 0) return -node.open_errno;
  if ((flags & O_ACCMODE) != O_RDONLY) {
    if (node.write_open_errno != 0) return -node.write_open_errno;
    // Like sysfs, an attribute without a store refuses writers, root included.
    if ((node.mode & 0222) == 0) return -EACCES;
  }
  *out_handle = next_handle_++;
  // The index is fixed here for the life of the handle, so each successful open gets the next
  // entry of the node's sequence. A refused open uses none up.
  open_files_[*out_handle] = OpenFile{path, {}, live->opens_of_sequence++};
  return 0;
}

// The text a read from the start shows now.
std::string DriverModel::render(Live& live, const OpenFile& file) {
  Node& node = live.node;
  // A sequence advances with each open, a read_sequence with each read from the start, and the
  // first has precedence. Both stay on their last entry: with three entries, the fifth open has
  // index 4, which min turns into 2. The chosen text is stored in the node, so content() reports
  // what was last shown.
  if (!node.sequence.empty()) {
    node.content = node.sequence[std::min(file.sequence_index, node.sequence.size() - 1)];
  } else if (!node.read_sequence.empty()) {
    size_t index = std::min(live.reads_from_start, node.read_sequence.size() - 1);
    node.content = node.read_sequence[index];
  } else if (node.drift && live_) {
    Clock::time_point now = Clock::now();
    if (now - live.last_drift >= kDriftPeriod) {
      live.last_drift = now;
      int64_t value = std::strtoll(node.content.c_str(), nullptr, 10);
      std::uniform_int_distribution<int64_t> step(-node.drift->step, node.drift->step);
      // The step is drawn from both ends inclusive and the sum is held within the limits: at 50
      // with a maximum of 51, a step of +3 gives 53 and is cut to 51.
      value = std::clamp(value + step(random_), node.drift->min, node.drift->max);
      node.content = std::to_string(value) + "\n";
    }
  }
  // Raised after the index was used, so the first read takes entry 0.
  ++live.reads_from_start;
  return node.content;
}

int DriverModel::read(uint64_t handle, char* buf, size_t size, off_t offset,
                      std::chrono::milliseconds* out_delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_locked(handle, buf, size, offset, out_delay);
}

// Does the work of read for a caller that already holds mutex_. The delay is set before the error
// check, so a read that is going to fail is delayed as well.
int DriverModel::read_locked(uint64_t handle, char* buf, size_t size, off_t offset,
                             std::chrono::milliseconds* out_delay) {
  *out_delay = std::chrono::milliseconds(0);
  auto file = open_files_.find(handle);
  if (file == open_files_.end()) return -EBADF;
  Live* live = find(file->second.path);
  if (live == nullptr) return -ENODEV;
  ++live->counts.reads;
  *out_delay = std::chrono::milliseconds(live->node.delay_ms);
  // Reads below the error offset still succeed, which lets a file fail partway: with an error
  // offset of 4096, a read at 0 works and one at 4096 fails.
  if (live->node.read_errno != 0 && offset >= live->node.read_error_offset) {
    return -live->node.read_errno;
  }
  // Like sysfs, a read from the start builds the text anew; later reads
  // continue in the text the open file saw then.
  if (offset == 0) file->second.shown = render(*live, file->second);
  const std::string& shown = file->second.shown;
  // repeat divides by the length of the text, so an empty one has to fall through to the ordinary
  // end of file.
  if (live->node.endless && !shown.empty()) return repeat(shown, buf, size, offset);
  if (static_cast<size_t>(offset) >= shown.size()) return 0;
  // At the end only the rest is given: of a 10-byte text, a read of 4 at offset 8 returns 2.
  size_t count = std::min(size, shown.size() - static_cast<size_t>(offset));
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the bytes of a read, no C string
  memcpy(buf, shown.data() + offset, count);
  return static_cast<int>(count);
}

// The waiting thread looks at the caller's interruption every few
// milliseconds: a process killed while its read waits is freed at once.
bool DriverModel::wait_out(std::chrono::milliseconds delay,
                           const std::function<bool()>& interrupted) {
  constexpr auto kLook = std::chrono::milliseconds(5);
  const Clock::time_point deadline = Clock::now() + delay;
  std::unique_lock<std::mutex> lock(mutex_);
  // True means the delay has passed or the model is stopping; false means the caller gave up. The
  // time left is worked out anew in each round, so early wakeups do no harm, and a 12 ms delay is
  // waited out in pieces of about 5, 5 and 2 ms.
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    stopped_.wait_for(lock, std::min<Clock::duration>(deadline - now, kLook));
    lock.unlock();  // the interruption is libfuse's to tell, under its own lock
    const bool gave_up = interrupted();
    lock.lock();
    if (gave_up) return false;
  }
  return true;
}

// The flag is set under the mutex so that a waiter cannot miss it between its test and its sleep.
// Once it is set, wait_out returns true without waiting.
void DriverModel::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  stopped_.notify_all();
}

// Takes no offset: each successful write replaces the whole content.
int DriverModel::write(uint64_t handle, const char* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto file = open_files_.find(handle);
  if (file == open_files_.end()) return -EBADF;
  Live* live = find(file->second.path);
  if (live == nullptr) return -ENODEV;
  ++live->counts.writes;
  std::string data(buf, size);
  const Node& node = live->node;
  size_t index = live->writes.size();
  // The number of earlier writes picks this one's outcome, and an entry of 0 means success. With
  // write_errnos {0, EBUSY} the second write fails with EBUSY, and from the third on write_errno
  // decides.
  int err = index < node.write_errnos.size() ? node.write_errnos[index] : node.write_errno;
  int result = err != 0 ? -err : static_cast<int>(size);
  // Refused writes are logged too, with their negative result, and so move the index on.
  live->writes.push_back(WriteRecord{data, Clock::now(), result});
  if (result < 0) return result;
  live->node.content = as_shown(data);
  // The sequences must go, or the next read from the start would put one of their entries over the
  // value just written.
  live->node.sequence.clear();
  live->node.read_sequence.clear();
  return result;
}

// An unknown handle is ignored. Handles come from a rising counter, so a released one then gives
// -EBADF and is not mistaken for a newer file.
void DriverModel::release(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_files_.erase(handle);
}

// A node without statistics, or another command, gets -ENOTTY and leaves no trace in requests_.
// Requests past that check are logged, failed ones included.
int DriverModel::statistics_request(const std::string& path, unsigned int cmd, const void* arg,
                                    pid_t caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Live* live = find(path);
  if (live == nullptr || !live->node.statistics || cmd != kStatisticsRequest) return -ENOTTY;
  StatisticsArgument request{};
  memcpy(&request, arg, sizeof request);
  // A card with answers of its own uses those; the others share statistics_.
  auto own = card_statistics_.find(path);
  const Statistics& stats = own == card_statistics_.end() ? statistics_ : own->second;
  pid_t process = thread_group_of(caller);
  // Stands for a kind that neither branch below knows.
  int result = -EINVAL;
  if (request.kind == kKindGpu) {
    // A nonzero result set by the scenario is returned as it is, and nothing is written to the
    // caller.
    result = stats.gpu_result != 0 ? stats.gpu_result
                                   : answer_gpu_statistics(stats, request.answer_address, process);
  } else if (request.kind == kKindProcessMemory) {
    result = stats.process_result != 0 ? stats.process_result
                                       : answer_process_statistics(stats, request.answer_address,
                                                                   request.answer_room, process);
  }
  requests_.push_back(StatisticsRequest{request.kind, request.answer_room, process, result, path});
  return result;
}

// Writes the 42 words in one piece, 336 bytes; sizeof applied to the reference gives the size of
// the array.
int DriverModel::answer_gpu_statistics(const Statistics& stats, uint64_t addr, pid_t caller) {
  const std::array<uint64_t, kGpuWords>& answer = stats.gpu_words;
  return copy_to_caller(caller, addr, answer.data(), sizeof answer) ? 0 : -EFAULT;
}

// The list goes out whole records at a time, as far as the caller's buffer
// holds them; a record with pid 0 (or the buffer's end) ends it.
int DriverModel::answer_process_statistics(const Statistics& stats, uint64_t addr, uint32_t size,
                                           pid_t caller) {
  // Division drops a partial record: room for 400 bytes holds two records of 184, so 368 bytes are
  // written.
  size_t fit = size / sizeof(ProcessStatsRecord);
  size_t count = std::min(stats.processes.size(), fit);
  std::vector<ProcessStatsRecord> records(count);
  for (size_t i = 0; i < count; ++i) {
    const ProcessRecord& from = stats.processes[i];
    records[i] = {};
    // The caller flag comes first, then a nonzero stand_in, then the pid from the scenario. The
    // caller's pid is known only at this moment, so it cannot be stored beforehand.
    records[i].pid = from.caller     ? static_cast<uint32_t>(caller)
                     : from.stand_in ? static_cast<uint32_t>(from.stand_in)
                                     : from.pid;
    std::copy(from.counters.begin(), from.counters.end(), records[i].counters);
  }
  // With nothing to copy the caller's address is not touched, so the request succeeds whatever the
  // address is.
  if (count == 0) return 0;
  return copy_to_caller(caller, addr, records.data(), count * sizeof records[0]) ? 0 : -EFAULT;
}

// Returns a copy made under the lock, so the result stays fixed while the model goes on. An
// unknown path gives zeros, not an error.
AccessCounts DriverModel::counts(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Live* live = find(path);
  return live == nullptr ? AccessCounts{} : live->counts;
}

std::string DriverModel::content(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Live* live = find(path);
  return live == nullptr ? std::string() : live->node.content;
}

std::vector<WriteRecord> DriverModel::writes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Live* live = find(path);
  return live == nullptr ? std::vector<WriteRecord>{} : live->writes;
}

std::vector<StatisticsRequest> DriverModel::statistics_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Unlike write, this keeps the bytes exactly as given, with no line end added, and neither counts
// nor logs anything. A file already open shows them at its next read from offset 0. An unknown
// path is ignored.
void DriverModel::set_content(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Live* live = find(path);
  if (live == nullptr) return;
  live->node.content = bytes;
  live->node.sequence.clear();
  live->node.read_sequence.clear();
}

// Replaces the shared answers only; a card with an entry in card_statistics_ keeps its own.
void DriverModel::set_statistics(Statistics statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
}

}  // namespace qvnsim
