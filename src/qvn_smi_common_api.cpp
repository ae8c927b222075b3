// Display status, bus identifier lookup and PCI info; memory usage and driver version from
// the driver's debug dump.
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "console.h"
#include "debug_text.h"
#include "driver_values.h"
#include "nodes.h"
#include "owners.h"
#include "qvnml.h"
#include "registry.h"
#include "text.h"
#include "trace.h"

namespace {

constexpr int32_t kConnectorCapacity = 20;

constexpr char kDebugDumpPath[] = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";
constexpr size_t kFirstReadSize = 16384;
// Far above any real dump (tens of kilobytes). A file that fills a buffer
// this large is taken for one that never ends: the buffer is not enlarged
// past it, as if memory had run out.
constexpr size_t kMostReadSize = size_t{64} << 20;

using qvn::kMemoryPattern;
// The word that every match of the memory pattern starts with.
constexpr char kMemoryWord[] = "GPU_LOCAL";
constexpr size_t kMemoryWordUnderscore = 3;  // where its '_' stands
// The carriage return and line feed are the control characters themselves.
constexpr char kVersionPattern[] = "^UM info: ([0-9]*.[0-9]*).*\r?\n^KM info: ([0-9]*.[0-9]*)";

// The whole debug dump, in a buffer that doubles while the file fills it.
struct DebugDump {
  qvn::MallocPtr<char> text;
  size_t capacity = 0;  // bytes allocated
};

// Allocates the first buffer; its failure is the caller's to trace.
bool allocate_dump(DebugDump* out_dump) noexcept {
  out_dump->text.reset(static_cast<char*>(malloc(kFirstReadSize)));
  out_dump->capacity = kFirstReadSize;
  return out_dump->text != nullptr;
}

// Reads the dump whole into the buffer and terminates it. The trace events
// of growing belong to the operation `owner`; failures to open or read the
// file are printed.
qvnml_return_t read_debug_dump(const char* owner, DebugDump* dump) noexcept {
  qvn::UniqueFd fd(open(kDebugDumpPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    qvn::console_printf("open error\n");
    qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(err).c_str(), kDebugDumpPath);
    return QVNML_ERROR_FAILED;
  }
  ssize_t n = read(fd.get(), dump->text.get(), kFirstReadSize);
  if (n < 0) {
    int err = errno;
    qvn::console_printf("read %s error\n", kDebugDumpPath);
    qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(err).c_str(), kDebugDumpPath);
    return QVNML_ERROR_FAILED;
  }
  size_t length = static_cast<size_t>(n);
  // A full read means there may be more: double and read into the new half.
  for (size_t filled = kFirstReadSize; length == filled; filled *= 2) {
    char* grown = 2 * filled > kMostReadSize
                      ? nullptr
                      : static_cast<char*>(realloc(dump->text.get(), 2 * filled));
    if (grown == nullptr) {
      QVN_TRACE_AS(owner, "An error occurred when remalloc %zu bytes to readbuf!", 2 * filled);
      return QVNML_ERROR_FAILED;
    }
    (void)dump->text.release();
    dump->text.reset(grown);
    dump->capacity = 2 * filled;
    ssize_t more = read(fd.get(), grown + filled, filled);
    if (more < 0) {
      QVN_TRACE_AS(owner, "reread failed!");
      break;
    }
    length += static_cast<size_t>(more);
  }
  // Reading stops only after a read that left room, so the terminator fits.
  dump->text.get()[length] = '\0';
  return QVNML_SUCCESS;
}

void free_entries(char** entries, int count) noexcept {
  for (int i = 0; i < count; ++i) free(entries[i]);
}

// The first "GPU_LOCAL", in any case, in [from, end); end when there is
// none. The word is found by its '_', which has no case and is rare in a
// dump, so the search goes at memchr's pace.
const char* find_memory_word(const char* from, const char* end) noexcept {
  constexpr size_t kLength = sizeof kMemoryWord - 1;
  if (end - from < static_cast<ptrdiff_t>(kLength)) return end;
  const char* last_underscore = end - (kLength - kMemoryWordUnderscore);
  for (const char* at = from + kMemoryWordUnderscore; at <= last_underscore; ++at) {
    at = static_cast<const char*>(memchr(at, '_', static_cast<size_t>(last_underscore - at) + 1));
    if (at == nullptr) break;
    const char* word = at - kMemoryWordUnderscore;
    if (strncasecmp(word, kMemoryWord, kLength) == 0) return word;
  }
  return end;
}

// The end of the line that `from` stands in: its line end, or the text's end.
const char* line_end_of(const char* from, const char* end) noexcept {
  const char* newline =
      static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(end - from)));
  return newline == nullptr ? end : newline;
}

// True when some line holds "GPU_LOCAL" more than once.
bool memory_word_repeats_on_a_line(const char* text, const char* end) noexcept {
  for (const char* word = find_memory_word(text, end); word != end;) {
    const char* next = find_memory_word(word + sizeof kMemoryWord - 1, end);
    if (next < line_end_of(word, end)) return true;
    word = next;
  }
  return false;
}

// The memory pattern anchored at the start of a text, for matching without
// REG_NEWLINE, where regexec tries the start alone: each "." becomes a
// bracket that takes any character but the line end, as "." does with
// REG_NEWLINE (the pattern's dots are all wildcards). False when it does
// not fit.
bool memory_pattern_at_start(char* out, size_t size) noexcept {
  size_t at = 0;
  out[at++] = '^';
  for (const char* c = kMemoryPattern; *c != '\0'; ++c) {
    if (at + 5 > size) return false;
    if (*c == '.') {
      memcpy(out + at, "[^\n]", 4);
      at += 4;
    } else {
      out[at++] = *c;
    }
  }
  out[at] = '\0';
  return true;
}

// Where in the dump the memory pattern is to be matched: the whole text, or
// the part in which it matches first (the text is cut off after it), or ""
// (the text's end) when it matches nowhere.
//
// Over the whole text the pattern is tried from every "GPU_LOCAL", and each
// try runs on to the end of its line. That is linear while no line holds
// the word twice, and then the whole text is matched. Otherwise it is
// quadratic (a line of 256 kB that holds the word every 10 bytes takes
// 18 s). But "." and the digits never match a line end and "\s" matches at
// most one, so a match covers its first line and at most the next. And on
// one line, a match from any "GPU_LOCAL" means one from the line's first:
// its ".*" takes in the text up to the later word. So one try per line,
// anchored at its first "GPU_LOCAL", finds the line where the first match
// starts; the window from that word to the end of the next line holds the
// whole-text match itself, and extraction on the window gives the same
// entries. Each line is tried at most twice, as a first line and as the one
// after.
char* memory_window(char* text) noexcept {
  const char* end = text + strlen(text);
  if (!memory_word_repeats_on_a_line(text, end)) return text;
  char anchored[2 * sizeof kMemoryPattern];
  qvn::CompiledRegex at_start;
  if (!memory_pattern_at_start(anchored, sizeof anchored) ||
      at_start.compile(anchored, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    return text;
  }
  for (const char* word = find_memory_word(text, end); word != end;) {
    const char* line_end = line_end_of(word, end);
    const char* next_line_end = line_end == end ? end : line_end_of(line_end + 1, end);
    char* window_end = text + (next_line_end - text);
    const char kept = *window_end;
    *window_end = '\0';
    if (regexec(at_start.get(), word, 0, nullptr, 0) == 0) return text + (word - text);
    *window_end = kept;
    word = line_end == end ? end : find_memory_word(line_end + 1, end);
  }
  return text + (end - text);
}

}  // namespace

extern "C" {

// A display counts as attached when the HDMI connector says so, or else
// the DisplayPort connector; the DisplayPort node is read only when needed.
qvnml_return_t qvnml_device_get_display_status(qvnml_device_t* handle,
                                               uint32_t* connected) noexcept {
  if (handle == nullptr || connected == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  char hdmi[qvn::kPathSize];
  char dp[qvn::kPathSize];
  qvn::form_connector_path(hdmi, sizeof hdmi, handle->card_path, qvn::kConnectors[0]);
  qvn::form_connector_path(dp, sizeof dp, handle->card_path, qvn::kConnectors[1]);
  QVN_TRACE("hdmi_node_path_name is %s", hdmi);
  QVN_TRACE("dp_node_path_name is %s", dp);

  char status[kConnectorCapacity] = "";
  read_from_node(hdmi, status, sizeof status);
  QVN_TRACE("hdmi_status is %s", status);
  if (qvn::says_connected(status)) {
    *connected = 1;
    return QVNML_SUCCESS;
  }
  *connected = 0;
  status[0] = '\0';
  read_from_node(dp, status, sizeof status);
  if (qvn::says_connected(status)) *connected = 1;
  return QVNML_SUCCESS;
}

// The comparison is on the four numbers, so the case of the hexadecimal
// digits does not matter. A text that does not parse matches no GPU.
qvnml_return_t qvnml_device_get_handle_by_pci_bus_id(qvnml_device_t** handle,
                                                     const char* pci_bus_id) noexcept {
  QVN_TRACE("enter api function qvnml_device_get_handle_by_bdfid");
  if (handle == nullptr || pci_bus_id == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;

  for (int i = 0; i < qvn::recorded_devices(); ++i) {
    uint64_t domain = 0, bus = 0, device = 0, func = 0;
    int32_t parsed = parse_dbdf(pci_bus_id, &domain, &bus, &device, &func);
    QVN_TRACE("domain %lx, bus %lx, device %lx, func %lx", domain, bus, device, func);
    const qvnml_device_t& record = globals.devices[i];
    if (parsed == 0 && domain == record.domain && bus == record.bus && device == record.device &&
        func == record.func) {
      QVN_TRACE(" for i %d, domain %lx, bus %lx, device %lx, func %lx", i, record.domain,
                record.bus, record.device, record.func);
      *handle = &globals.devices[i];
      return QVNML_SUCCESS;
    }
  }
  qvn::console_printf("Unable to find a GPU with matching bus ID\n");
  return QVNML_ERROR_NOT_FOUND;
}

qvnml_return_t qvnml_device_get_pci_info(qvnml_device_t* handle,
                                         qvnml_pci_info_t* pci_info) noexcept {
  if (handle == nullptr || pci_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  pci_info->domain = handle->domain;
  pci_info->bus = handle->bus;
  pci_info->device = handle->device;
  pci_info->bdfid = handle->bdfid;
  pci_info->func = handle->func;
  qvn::copy_text(pci_info->bus_id, sizeof pci_info->bus_id, handle->bus_id);
  return QVNML_SUCCESS;
}

// The memory pools of the driver's debug dump; both GPUs read gpu00's.
qvnml_return_t qvnml_device_get_mem_info(qvnml_device_t* device,
                                         qvnml_mem_info_t* mem_info) noexcept {
  if (device == nullptr || mem_info == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  QVN_TRACE("enter qvnml_device_get_mem_info");
  DebugDump dump;
  if (!allocate_dump(&dump)) {
    QVN_TRACE("An error occurred when malloc %zu bytes to readbuf!", kFirstReadSize);
    return QVNML_ERROR_FAILED;
  }
  if (geteuid() != 0) {
    QVN_TRACE("system is not root");
    *mem_info = {};
    return QVNML_ERROR_NO_PERMISSION;
  }
  qvnml_return_t rc = read_debug_dump(__func__, &dump);
  if (rc != QVNML_SUCCESS) return rc;
  QVN_TRACE_TEXT(dump.text.get(), "Buffer size:%zu\n\n%s", dump.capacity);
  QVN_TRACE("memory address is %p", static_cast<void*>(mem_info));

  char* entries[5];
  int32_t matched = pick_regex(memory_window(dump.text.get()), kMemoryPattern, 4, entries);
  dump.text.reset();
  // Without a match there are no figures: the record stays as it was.
  if (matched != 0) {
    QVN_TRACE("exit qvnml_device_get_mem_info");
    return QVNML_ERROR_FAILED;
  }
  QVN_TRACE("value1:%s, value2:%s, value3:%s, value4:%s", entries[1], entries[2], entries[3],
            entries[4]);
  QVN_TRACE("memory address is %p", static_cast<void*>(mem_info));
  mem_info->fb_free = strtoll(entries[1], nullptr, 10);
  mem_info->fb_total = strtoll(entries[2], nullptr, 10);
  mem_info->fb_used = mem_info->fb_total - mem_info->fb_free;
  mem_info->sys_free = strtoll(entries[3], nullptr, 10);
  mem_info->sys_total = strtoll(entries[4], nullptr, 10);
  mem_info->sys_used = mem_info->sys_total - mem_info->sys_free;
  QVN_TRACE(
      "fb_free:%lld byte, fb_total:%lld byte, fb_used:%lld byte; sys_free:%lld byte, "
      "sys_total:%lld byte, sys_used:%lld byte",
      static_cast<long long>(mem_info->fb_free), static_cast<long long>(mem_info->fb_total),
      static_cast<long long>(mem_info->fb_used), static_cast<long long>(mem_info->sys_free),
      static_cast<long long>(mem_info->sys_total), static_cast<long long>(mem_info->sys_used));
  free_entries(entries, 5);
  QVN_TRACE("exit qvnml_device_get_mem_info");
  return QVNML_SUCCESS;
}

// The kernel-mode and user-mode driver versions of the debug dump.
qvnml_return_t qvnml_device_get_driver_version(qvnml_device_t* device,
                                               qvnml_driver_version_t* version) noexcept {
  if (device == nullptr || version == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  DebugDump dump;
  if (!allocate_dump(&dump)) {
    QVN_TRACE("An error occurred when malloc %zu bytes to readbuf!", kFirstReadSize);
    return QVNML_ERROR_FAILED;
  }
  static const char kUnknown[] = "N/A";
  char* entries[3] = {const_cast<char*>(kUnknown), const_cast<char*>(kUnknown),
                      const_cast<char*>(kUnknown)};
  if (geteuid() != 0) {
    QVN_TRACE("system is not root");
    for (char* field : {version->ddk, version->kmd, version->umd}) {
      qvn::copy_text(field, sizeof version->ddk, kUnknown);
    }
    return QVNML_ERROR_NO_PERMISSION;
  }
  qvnml_return_t rc = read_debug_dump(__func__, &dump);
  if (rc != QVNML_SUCCESS) return rc;
  QVN_TRACE_TEXT(dump.text.get(), "%s");

  int32_t matched = pick_regex(dump.text.get(), kVersionPattern, 2, entries);
  dump.text.reset();
  QVN_TRACE("ret is %d", matched);
  QVN_TRACE("value1:%s, value2:%s", entries[1], entries[2]);
  // Group 1 is the user-mode ("UM info") version, group 2 the kernel-mode one.
  qvn::copy_text(version->ddk, sizeof version->ddk, kUnknown);
  qvn::copy_text(version->kmd, sizeof version->kmd, entries[2]);
  qvn::copy_text(version->umd, sizeof version->umd, entries[1]);
  QVN_TRACE("driver ver is: DDK:%s KMD:%s UMD:%s", version->ddk, version->kmd, version->umd);
  if (matched == 0) free_entries(entries, 3);
  return QVNML_SUCCESS;
}

}  // extern "C"
