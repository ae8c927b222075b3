// What a missing value shows people: the marker in CSV and tables, and
// the footnote that says why.
#ifndef QVNSMI_REASON_TEXTS_H_
#define QVNSMI_REASON_TEXTS_H_

#include "gpu_reading.h"

namespace qvnsmi {

// "[Not Supported]", "[Insufficient Permissions]", "[N/A]" (CSV and tables).
const char* reason_marker(qvntools::Reason reason);
// What an operator should know, one line ("needs root", ...), for footnotes.
const char* reason_note(qvntools::Reason reason);

// The footnote of a missing value of a reading: the note of its reason, or,
// for the utilisation that the driver reports for the GPU of minor number 0
// only, that.
const char* missing_note(const qvntools::GpuReading& reading, const qvntools::FieldSpec& spec,
                         qvntools::Reason reason);

}  // namespace qvnsmi

#endif  // QVNSMI_REASON_TEXTS_H_
