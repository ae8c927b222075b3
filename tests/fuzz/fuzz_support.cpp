/*
 * Runs the library under test against a simulated machine and stops the process when a check
 * fails. A target that needs the machine calls start_machine once, then wraps each input in
 * begin_input and end_input, which compare the lowest free descriptor to catch leaks. Console
 * lines go to a memory file that take_console reads and clears. Input cuts the fuzzer's bytes into
 * numbers and strings; past the end it yields zeros and empty strings.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "qvnml.h"

namespace qvnfuzz {
namespace {

constexpr char kTraceLog[] = "/tmp/smi.log";

// Kept for the life of the process; machine() dereferences it unchecked, so start_machine must
// have run.
std::unique_ptr<qvnsim::Sandbox> g_sandbox;
int g_console = -1;      // memory file that receives the console lines
int g_lowest_free = -1;  // lowest free descriptor when the input began

// The lowest descriptor number that is free: an input that leaves one open
// raises it.
int lowest_free_descriptor() {
  int fd = fcntl(g_console, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) violation("cannot duplicate a descriptor: %s", strerror(errno));
  close(fd);
  return fd;
}

[[noreturn, gnu::format(printf, 1, 0)]] void abort_with(const char* format, va_list args) {
  fprintf(stderr, "==fuzz== model violation: ");
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  abort();
}

void write_or_die(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // Short writes are continued by the loop; a return of 0 counts as failure, as it could
    // otherwise repeat forever.
    if (n <= 0) violation("cannot write %s: %s", path.c_str(), strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Exits with status 1 rather than aborting, so a failed setup is not reported as a model
// violation.
void cannot_start(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "fuzz target cannot start: ");
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(1);
}

qvnsim::Sandbox& start_machine(const qvnsim::Scenario& scenario, bool plain) {
  try {
    qvnsim::enter_private_namespace();
    qvnsim::SandboxOptions options;
    options.plain = plain;
    g_sandbox = std::make_unique<qvnsim::Sandbox>(scenario, options);
  } catch (const std::exception& e) {
    cannot_start("%s", e.what());
  }
  g_console = memfd_create("console", MFD_CLOEXEC);
  if (g_console < 0) cannot_start("memfd_create: %s", strerror(errno));
  if (qvnml_set_console(g_console) != QVNML_SUCCESS) cannot_start("qvnml_set_console refused");
  return *g_sandbox;
}

qvnsim::Sandbox& machine() {
  return *g_sandbox;
}

void begin_input() {
  // The log would otherwise grow by every input's events for the whole run.
  if (truncate(kTraceLog, 0) != 0 && errno != ENOENT) {
    violation("cannot empty the trace log: %s", strerror(errno));
  }
  take_console();
  g_lowest_free = lowest_free_descriptor();
}

void end_input() {
  int now = lowest_free_descriptor();
  if (now != g_lowest_free) {
    char target[256] = "";
    // When the lowest number has risen, the one free at the start is now taken, and its link names
    // what holds it.
    std::string link = "/proc/self/fd/" + std::to_string(g_lowest_free);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) target[n] = '\0';
    violation("descriptor %d left open (%s)", g_lowest_free, target);
  }
}

std::string take_console() {
  std::string lines = read_whole("/proc/self/fd/" + std::to_string(g_console));
  // Rewinding matters as much as truncating: a later write at the old offset would leave a gap of
  // NUL bytes before it.
  if (ftruncate(g_console, 0) != 0 || lseek(g_console, 0, SEEK_SET) != 0) {
    violation("cannot empty the console: %s", strerror(errno));
  }
  return lines;
}

void violation(const char* format, ...) {
  va_list args;
  va_start(args, format);
  abort_with(format, args);
}

void expect(bool holds, const char* format, ...) {
  if (holds) return;
  va_list args;
  va_start(args, format);
  abort_with(format, args);
}

void rewrite(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) violation("cannot open %s: %s", path.c_str(), strerror(errno));
  write_or_die(fd, bytes, 0, path);
  close(fd);
}

void rewrite_at(const std::string& path, uint64_t offset, std::string_view bytes) {
  // Without O_TRUNC the bytes outside the written range stay. Neither this nor rewrite creates a
  // file, so the path must exist.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) violation("cannot open %s: %s", path.c_str(), strerror(errno));
  write_or_die(fd, bytes, offset, path);
  close(fd);
}

std::string read_whole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) violation("cannot open %s: %s", path.c_str(), strerror(errno));
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // Reads until nothing is left instead of asking for a size, which files under /proc commonly
  // report as 0.
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

uint8_t Input::byte() {
  return at_ < size_ ? data_[at_++] : 0;
}

uint16_t Input::u16() {
  // Read in its own statement because C++ leaves the evaluation order of the operands of | open;
  // bytes 0x34, 0x12 give 0x1234.
  uint16_t low = byte();
  return static_cast<uint16_t>(low | byte() << 8);
}

uint32_t Input::u32() {
  uint32_t low = u16();
  return low | static_cast<uint32_t>(u16()) << 16;
}

uint64_t Input::u64() {
  uint64_t low = u32();
  return low | static_cast<uint64_t>(u32()) << 32;
}

std::string Input::bytes(size_t count) {
  // at_ never passes size_, so the difference cannot wrap, and a count too large yields what is
  // left.
  size_t n = std::min(count, size_ - at_);
  std::string run(reinterpret_cast<const char*>(data_ + at_), n);
  at_ += n;
  return run;
}

std::string Input::counted() {
  return bytes(byte());
}

std::string Input::counted16() {
  return bytes(u16());
}

std::string Input::rest() {
  return bytes(size_ - at_);
}

}  // namespace qvnfuzz
