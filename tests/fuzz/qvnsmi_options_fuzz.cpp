// qvnsmi's command line, on any argv: the input's bytes split at each zero
// byte into the arguments after the program's name. The parse never throws
// out; it ends with success, or with a usage error of one line on standard
// error (status 2). What it accepts holds together: every GPU id typed, a
// repeat's interval and count in their ranges, a mode for what was asked.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "options.h"

namespace {

using qvnfuzz::expect;
using qvnsmi::Mode;
using qvnsmi::Options;

// What the parse writes to standard output and error, caught in memory
// files while it runs.
class Captured {
 public:
  explicit Captured(int fd) : fd_(fd), file_(memfd_create("captured", MFD_CLOEXEC)) {
    if (file_ < 0) qvnfuzz::cannot_start("no memory file for the output");
  }
  void begin() {
    fflush(fd_ == 1 ? stdout : stderr);
    saved_ = dup(fd_);
    if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0 || dup2(file_, fd_) < 0) {
      qvnfuzz::violation("cannot capture");
    }
  }
  std::string end() {
    fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = pread(file_, chunk, sizeof chunk, at);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  int fd_;
  int file_;
  int saved_ = -1;
};

Captured* g_out;
Captured* g_err;

void check_accepted(const Options& options) {
  for (const std::string& id : options.gpu_ids) expect(!id.empty(), "an empty GPU id accepted");
  expect(!options.trace_log || (*options.trace_log)[0] == '/', "a relative trace log accepted");
  const bool repeats = options.interval != 0;
  expect(!repeats ||
             (options.interval > 0 && options.interval <= 86400 && std::isfinite(options.interval)),
         "interval %g accepted", options.interval);
  expect(options.count == -1 || (options.count > 0 && repeats), "count %lld accepted",
         static_cast<long long>(options.count));
  expect(options.mode != Mode::kDmon || repeats, "dmon without an interval");
  expect(options.mode != Mode::kQuery || !options.query_fields.empty(), "a query of no field");
  for (const auto* field : options.query_fields) expect(field != nullptr, "a query of no field");
  expect((options.mode == Mode::kSettings) == !options.settings.empty(),
         "settings and the mode disagree");
  expect(options.mode != Mode::kSettings || (!options.out_of_band && !repeats),
         "settings accepted out-of-band or in a loop");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_out = new Captured(STDOUT_FILENO);
  g_err = new Captured(STDERR_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"qvnsmi"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Options options;
  bool done = false;
  int status = -1;
  g_out->begin();
  g_err->begin();
  try {
    status =
        qvnsmi::parse_command_line(static_cast<int>(words.size()), argv.data(), &options, &done);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    g_err->end();
    g_out->end();
    qvnfuzz::violation("the parse threw out: %s", what.c_str());
  }
  const std::string errors = g_err->end();
  const std::string output = g_out->end();
  if (status == qvnsmi::kExitUsage) {
    expect(errors.rfind("qvnsmi: ", 0) == 0 && errors.find('\n') == errors.size() - 1,
           "a usage error that is not one line: \"%s\"", errors.c_str());
    expect(output.empty(), "a usage error with output");
    return 0;
  }
  expect(status == qvnsmi::kExitOk, "status %d", status);
  expect(errors.empty(), "success with errors: \"%s\"", errors.c_str());
  expect(done == !output.empty(), "the help printed %s", done ? "nothing" : "unasked");
  if (!done) check_accepted(options);
  return 0;
}
