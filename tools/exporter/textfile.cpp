/*
 * Replaces a file's whole content in one step and builds the samples that describe the writing
 * itself. write_atomically creates a temporary file beside the target, hands it to fill for the
 * text, mode, flush and close, then renames it and flushes the directory. Each step starts only
 * when the one before it succeeded, and the first failure puts its reason in *out_error.
 */
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "prometheus_text.h"
#include "unique_fd.h"

namespace qvnexporter {
namespace {

// Reads errno, so it has to run straight after the failed call, before an unlink or close can
// overwrite the value.
std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the next one goes on from done. An interrupted
    // write is tried again, and a return of 0 counts as failure, which keeps the loop from
    // spinning.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Fills the temporary file and closes it; false with the reason on failure.
bool fill(qvntools::UniqueFd& fd, const std::string& path, const std::string& text,
          std::string* out_error) {
  bool ok = true;
  if (!write_all(fd.get(), text)) {
    *out_error = reason("cannot write", path);
    ok = false;
  } else if (::fchmod(fd.get(), 0644) != 0) {
    *out_error = reason("cannot set the mode of", path);
    ok = false;
  } else if (::fsync(fd.get()) != 0) {
    *out_error = reason("cannot flush", path);
    ok = false;
  }
  // The descriptor is closed after a failed step too, but a close error is reported only while ok
  // holds, so the first reason stays.
  if (fd.close() != 0 && ok) {
    *out_error = reason("cannot close", path);
    ok = false;
  }
  return ok;
}

}  // namespace

bool write_atomically(const std::string& dir, const std::string& name, const std::string& text,
                      std::string* out_error) {
  const std::string target = dir + "/" + name;
  // mkostemp puts the name it chose in place of the Xs.
  std::string temporary = dir + "/." + name + ".XXXXXX";
  // Being in the same directory keeps the rename within one file system. mkostemp creates the file
  // with mode 0600, hence the fchmod in fill.
  qvntools::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *out_error = reason("cannot create a temporary file in", dir);
    return false;
  }
  if (!fill(fd, temporary, text, out_error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    *out_error = reason("cannot rename the temporary file to", target);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const qvntools::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    *out_error = reason("cannot open", dir);
    return false;
  }
  const bool synced = ::fsync(dir_fd.get()) == 0;
  if (!synced) *out_error = reason("cannot flush", dir);
  return synced;
}

std::string textfile_metrics(double written_at, uint64_t failed_writes) {
  Exposition out;
  out.add("qvngpu_exporter_last_success_timestamp_seconds",
          "Time at which this file was written, the last write that succeeded, in seconds since "
          "the epoch.",
          qvntools::MetricType::kGauge, {}, written_at);
  out.add("qvngpu_exporter_textfile_write_errors_total",
          "Writes of this file that failed since the exporter started; each failure kept the "
          "file as it was.",
          qvntools::MetricType::kCounter, {}, static_cast<double>(failed_writes));
  return out.text();
}

}  // namespace qvnexporter
