// Every process that uses a GPU, as the driver's per-process statistics of
// that GPU's own DRM node list it, with its name and memory. Prints
// nothing; one trace event at most, when the node or the driver's answer
// fails.
#include "qvnml.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cerrno>

#include "file_read.h"
#include "owners.h"
#include "process_stats.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

// The status file's head holds the Name and State lines; a name is at most
// 64 bytes even escaped.
constexpr size_t kStatusHead = 512;

// The text after a "Label:" at a line's start, and its length up to the
// line end; nullptr when the text has no such line.
const char* line_value(const char* text, const char* label, size_t* out_length) noexcept {
  size_t label_length = strlen(label);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (strncmp(line, label, label_length) == 0) {
      const char* value = line + label_length;
      // The kernel puts one tab after the label; the name keeps its blanks.
      if (*value == '\t') ++value;
      *out_length = end == nullptr ? strlen(value) : static_cast<size_t>(end - value);
      return value;
    }
    line = end == nullptr ? nullptr : end + 1;
  }
  return nullptr;
}

// The name as the process has it: the kernel shows a backslash in a name as
// "\\" and a line end as "\n" (so that the Name line stays one line), and
// nothing else escaped. Cut to room - 1 bytes after unescaping, and
// terminated.
void unescape_name(const char* shown, size_t shown_length, char* out, size_t room) noexcept {
  size_t length = 0;
  for (size_t i = 0; i < shown_length && length + 1 < room; ++i) {
    char c = shown[i];
    if (c == '\\' && i + 1 < shown_length && (shown[i + 1] == '\\' || shown[i + 1] == 'n')) {
      c = shown[++i] == 'n' ? '\n' : '\\';
    }
    out[length++] = c;
  }
  out[length] = '\0';
}

// The name of a living process from the Name line of its status file, cut
// to the field. False when the process has gone (no status file, or it has
// exited and waits to be reaped).
bool living_name(uint32_t pid, char (&out_name)[64]) noexcept {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", pid);
  char head[kStatusHead];
  size_t length = 0;
  if (qvn::read_once(path, head, sizeof head, &length) != 0) return false;
  size_t state_length = 0;
  const char* state = line_value(head, "State:", &state_length);
  if (state != nullptr && state_length > 0 && (*state == 'Z' || *state == 'X')) return false;
  size_t name_length = 0;
  const char* name = line_value(head, "Name:", &name_length);
  if (name == nullptr) return false;
  unescape_name(name, name_length, out_name, sizeof out_name);
  return true;
}

// Largest total first, ties by ascending pid.
bool ranks_before(const qvnml_process_info_t& a, const qvnml_process_info_t& b) noexcept {
  if (a.total_memory != b.total_memory) return a.total_memory > b.total_memory;
  return a.pid < b.pid;
}

// The status of a DRM node that did not open.
qvnml_return_t status_of_open_error(int err) noexcept {
  if (qvn::is_missing_file(err)) return QVNML_ERROR_NOT_SUPPORTED;
  if (err == EACCES || err == EPERM) return QVNML_ERROR_NO_PERMISSION;
  return QVNML_ERROR_FAILED;
}

// Every living process of the list, into out[] (room for every record).
size_t collect_living(const qvn::ProcessRecords& records, qvnml_process_info_t* out) noexcept {
  size_t living = 0;
  qvn::ProcessUsage usage{};
  for (size_t position = 0; records.at(position, &usage); ++position) {
    qvnml_process_info_t& info = out[living];
    info = qvnml_process_info_t{};
    if (!living_name(usage.pid, info.name)) continue;
    info.pid = usage.pid;
    info.gpu_memory = usage.gpu_memory;
    info.total_memory = usage.total_memory;
    ++living;
  }
  return living;
}

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_processes(qvnml_device_t* handle, uint32_t* count,
                                          qvnml_process_info_t* infos) noexcept {
  if (count == nullptr || (infos == nullptr && *count > 0) || !qvn::is_current_device(handle)) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  char node[32];
  snprintf(node, sizeof node, "/dev/dri/card%u", handle->minor_number);
  qvn::UniqueFd card(open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!card.valid()) {
    int err = errno;
    qvnml_return_t status = status_of_open_error(err);
    if (status == QVNML_ERROR_FAILED) {
      QVN_TRACE("cannot open %s: %s", node, qvn::ErrnoText(err).c_str());
    }
    return status;
  }

  qvn::ProcessRecords records;
  qvn::MallocPtr<qvnml_process_info_t> living(static_cast<qvnml_process_info_t*>(
      calloc(qvn::ProcessRecords::kRecords, sizeof(qvnml_process_info_t))));
  if (!records.allocate() || !living) return QVNML_ERROR_FAILED;
  int rc = records.request(card.get());
  if (rc != 0) {
    int err = errno;
    QVN_TRACE("per-process statistics of %s failed: %d, %s", node, rc, qvn::ErrnoText(err).c_str());
    return QVNML_ERROR_FAILED;
  }
  card.reset();

  size_t found = collect_living(records, living.get());
  std::sort(living.get(), living.get() + found, ranks_before);
  size_t fits = std::min<size_t>(found, *count);
  std::copy(living.get(), living.get() + fits, infos);
  *count = static_cast<uint32_t>(found);
  return found > fits ? QVNML_ERROR_INSUFFICIENT_SIZE : QVNML_SUCCESS;
}

}  // extern "C"
