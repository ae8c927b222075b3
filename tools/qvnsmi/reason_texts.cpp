#include "reason_texts.h"

#include <iterator>

namespace qvnsmi {
namespace {

using qvntools::Reason;

// What each reason shows: the marker of CSV and tables, and the footnote an
// operator reads.
struct ReasonTexts {
  const char* marker;
  const char* note;
};
constexpr ReasonTexts kReasonTexts[] = {
    {"", ""},  // kNone
    {"[Not Supported]", "not provided by the driver for this GPU"},
    {"[Insufficient Permissions]", "needs root"},
    {"[N/A]", "could not be read (the driver's file is unreadable or malformed)"},
    {"[Timeout]", "the GPU did not answer within the deadline (--timeout)"},
};
static_assert(std::size(kReasonTexts) == static_cast<size_t>(Reason::kTimeout) + 1,
              "a row for each reason, in the order of Reason");

const ReasonTexts& texts_of(Reason reason) {
  return kReasonTexts[static_cast<size_t>(reason)];
}

}  // namespace

const char* reason_marker(Reason reason) {
  return texts_of(reason).marker;
}

const char* reason_note(Reason reason) {
  return texts_of(reason).note;
}

const char* missing_note(const qvntools::GpuReading& reading, const qvntools::FieldSpec& spec,
                         Reason reason) {
  // The driver's status file is its own as a whole, and the library gives
  // its utilisation to the GPU of minor number 0 alone.
  const bool utilisation = spec.text == qvntools::TextSource::kNone &&
                           spec.field >= QVNML_FI_UTIL_GPU && spec.field <= QVNML_FI_UTIL_CDM;
  const bool other_gpu =
      reading.minor_number.reason == Reason::kNone && reading.minor_number.value != 0;
  if (reason == Reason::kNotSupported && utilisation && other_gpu) {
    return "the driver reports utilisation for the GPU of minor number 0 only";
  }
  return reason_note(reason);
}

}  // namespace qvnsmi
