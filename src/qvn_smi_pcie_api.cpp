// PCIe advanced error reporting counters, the memory-mapped BAR type and
// the PCIe event word.
#include "qvnml.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "driver_values.h"
#include "file_read.h"
#include "nodes.h"
#include "text.h"
#include "trace.h"

namespace {

using qvn::AerNode;
using qvn::kAerNodes;

constexpr char kNotAvailable[] = "N/A";

// The character after the blank that follows the first occurrence of the
// key, that is the first digit of the total; 0 when the key is missing or
// the text ends before that character.
char total_first_char(const char* text, const char* key) noexcept {
  const char* at = strstr(text, key);
  if (at == nullptr) return '\0';
  const char* after = at + strlen(key);
  return after[0] == '\0' ? '\0' : after[1];
}

// One text counter. The caller's buffer gets the total's first character
// alone (its later bytes are the caller's zeros) or "N/A" with a terminator.
// The events read as the exported counter's own.
qvnml_return_t get_err_char(const char* owner, const qvnml_device_t* handle, const AerNode& aer,
                            char* count) noexcept {
  if (handle == nullptr || count == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  QVN_TRACE_AS(owner, "enter %s", owner);
  const char* key = aer.node.key;
  char text[qvn::kTextSize];
  if (qvn::read_node(*handle, aer.node, text, aer.capacity) != 0) {
    memcpy(count, kNotAvailable, sizeof kNotAvailable);
    QVN_TRACE_AS(owner, "read %s error", qvn::file_name(aer.node));
    return QVNML_ERROR_FAILED;
  }
  char first = total_first_char(text, key);
  if (first == '\0') {
    memcpy(count, kNotAvailable, sizeof kNotAvailable);
    QVN_TRACE_AS(owner, "no %s count in %s", key, qvn::file_name(aer.node));
    return QVNML_ERROR_FAILED;
  }
  count[0] = first;
  QVN_TRACE_AS(owner, "exit %s", owner);
  return QVNML_SUCCESS;
}

constexpr int32_t kMmbarCapacity = 20;

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_pcie_err_corr(qvnml_device_t* handle, char* count) noexcept {
  return get_err_char(__func__, handle, kAerNodes[QVNML_PCIE_ERR_CORRECTABLE], count);
}

qvnml_return_t qvnml_device_get_pcie_err_fatal(qvnml_device_t* handle, char* count) noexcept {
  return get_err_char(__func__, handle, kAerNodes[QVNML_PCIE_ERR_FATAL], count);
}

qvnml_return_t qvnml_device_get_pcie_err_nonfatal(qvnml_device_t* handle, char* count) noexcept {
  return get_err_char(__func__, handle, kAerNodes[QVNML_PCIE_ERR_NONFATAL], count);
}

// The whole file is read, so that no total is cut off however long the
// counts grow. No trace lines of its own: the reader's events show the read.
qvnml_return_t qvnml_device_get_pcie_err_count(qvnml_device_t* handle, qvnml_pcie_err_type_t type,
                                               uint64_t* count) noexcept {
  if (handle == nullptr || count == nullptr || static_cast<size_t>(type) >= std::size(kAerNodes)) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  const AerNode& aer = kAerNodes[type];
  char text[qvn::kAttributeSize];
  if (qvn::read_node(*handle, aer.node, text, sizeof text) != 0) {
    return QVNML_ERROR_FAILED;
  }
  return qvn::find_total(text, aer.node.key, count) ? QVNML_SUCCESS : QVNML_ERROR_FAILED;
}

// The caller's buffer changes only when the node was read.
qvnml_return_t qvnml_device_get_pcie_mmbar_type(qvnml_device_t* handle, char* text) noexcept {
  if (handle == nullptr || text == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  char type[kMmbarCapacity];
  if (qvn::read_node(*handle, qvn::nodes::kPcieMmbarType, type, sizeof type) != 0) {
    QVN_TRACE("read %s error", qvn::nodes::kPcieMmbarType.name);
    return QVNML_ERROR_FAILED;
  }
  memcpy(text, type, strlen(type) + 1);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_pcie_event(qvnml_device_t* handle,
                                           qvnml_pcie_event_t* event) noexcept {
  if (handle == nullptr || event == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  static constexpr uint8_t qvnml_pcie_event_t::*kFlags[] = {
      &qvnml_pcie_event_t::bit0, &qvnml_pcie_event_t::bit1, &qvnml_pcie_event_t::bit2,
      &qvnml_pcie_event_t::bit3, &qvnml_pcie_event_t::bit4, &qvnml_pcie_event_t::bit5};
  int32_t word = qvn::read_number(*handle, qvn::nodes::kPcieEvent);
  QVN_TRACE("pcie_event:%d", word);
  event->pcie_event = static_cast<uint32_t>(word);
  for (size_t bit = 0; bit < std::size(kFlags); ++bit) {
    event->*kFlags[bit] = static_cast<uint8_t>((event->pcie_event >> bit) & 1u);
  }
  return QVNML_SUCCESS;
}

}  // extern "C"
