// Library-wide operations of the interface for tools: status texts, the
// library's version, and where console lines and trace events go.
#include "qvnml.h"

#include "console.h"
#include "trace.h"

namespace {

struct StatusText {
  qvnml_return_t status;
  const char* text;
};

// Rows are found by comparing codes, not by position, so their order is free; a status without a
// row here gets the fallback text.
constexpr StatusText kStatusTexts[] = {
    {QVNML_SUCCESS, "Success"},
    {QVNML_ERROR_INVALID_ARGUMENT, "Invalid argument"},
    {QVNML_ERROR_NOT_SUPPORTED, "Not supported"},
    {QVNML_ERROR_NO_PERMISSION, "Insufficient permissions (root required)"},
    {QVNML_ERROR_INSUFFICIENT_SIZE, "Insufficient size"},
    {QVNML_ERROR_NOT_FOUND, "Not found"},
    {QVNML_ERROR_FAILED, "Failed"},
};

}  // namespace

extern "C" {

// Every result is a string literal, so the pointer stays valid for good and the caller must not
// free it.
const char* qvnml_error_string(qvnml_return_t status) noexcept {
  for (const StatusText& row : kStatusTexts) {
    if (row.status == status) return row.text;
  }
  return "Unknown error";
}

const char* qvnml_library_version(void) noexcept {
  return QVNML_LIBRARY_VERSION;
}

qvnml_return_t qvnml_set_console(int fd) noexcept {
  // -1 passes through to set_console_target along with real descriptors; -2 and below are refused,
  // and the current target stays.
  if (fd < -1) return QVNML_ERROR_INVALID_ARGUMENT;
  qvn::set_console_target(fd);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_get_console_drops(uint64_t* count) noexcept {
  if (count == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *count = qvn::dropped_console_lines();
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_set_trace_log(const char* path) noexcept {
  // The path goes on unchecked, null included, and any refusal comes back as an invalid argument,
  // whatever its cause.
  return qvn::set_trace_log(path) ? QVNML_SUCCESS : QVNML_ERROR_INVALID_ARGUMENT;
}

qvnml_return_t qvnml_get_trace_log_narrowed(uint32_t* mode) noexcept {
  // Tested before the take, so a refused call never reaches take_narrowed_log_mode.
  if (mode == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *mode = qvn::take_narrowed_log_mode();
  return QVNML_SUCCESS;
}

}  // extern "C"
