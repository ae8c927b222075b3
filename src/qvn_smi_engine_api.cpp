// Engine utilisation, read from the driver's debugfs status file.
#include "qvnml.h"

#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"
#include "debug_text.h"
#include "owners.h"
#include "text.h"

namespace {

using qvn::kStatusPath;
using qvn::kStatusRead;

// Reads the start of the status file into out_text (kStatusRead bytes, the
// last one read giving way to the terminator). 0, or -1 with the reason
// printed.
int32_t read_status_text(char (&out_text)[kStatusRead]) noexcept {
  qvn::UniqueFd fd(open(kStatusPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    qvn::console_printf("open error\n");
    qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(err).c_str(), kStatusPath);
    return -1;
  }
  ssize_t n = read(fd.get(), out_text, kStatusRead);
  if (n < 0) {
    int err = errno;
    qvn::console_printf("read %s error\n", kStatusPath);
    qvn::console_printf("%d, %s, %s\n", fd.get(), qvn::ErrnoText(err).c_str(), kStatusPath);
    return -1;
  }
  out_text[n > 0 ? n - 1 : 0] = '\0';
  return 0;
}

// Matches the five labels and fills the record; a failed match leaves it as
// it was.
int32_t read_util_status(qvnml_util_info_t* util) noexcept {
  char text[kStatusRead];
  if (read_status_text(text) != 0) return QVNML_ERROR_FAILED;

  regmatch_t match[6];
  int rc = qvn::match_utilisation(text, match);
  if (rc == REG_NOMATCH) {
    qvn::console_printf("NO match!\n");
    return QVNML_SUCCESS;
  }
  if (rc != 0) return QVNML_ERROR_FAILED;
  uint32_t* const fields[] = {&util->util_gpu, &util->util_tdm, &util->util_geom, &util->util_3d,
                              &util->util_cdm};
  for (int group = 1; group <= 5; ++group) {
    // A group holds digits only, possibly none (which gives 0).
    *fields[group - 1] = static_cast<uint32_t>(strtoul(text + match[group].rm_so, nullptr, 10));
  }
  return QVNML_SUCCESS;
}

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_util_info(qvnml_device_t* handle,
                                          qvnml_util_info_t* util) noexcept {
  if (handle == nullptr || util == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  if (geteuid() != 0) {
    *util = {};
    return QVNML_ERROR_NO_PERMISSION;
  }
  return read_util_status(util);
}

}  // extern "C"
