// Textfile mode: the metrics as a file that a node-level exporter's
// textfile collector reads, replaced whole so that no reader ever sees half
// of it.
#ifndef QVN_TOOLS_EXPORTER_TEXTFILE_H_
#define QVN_TOOLS_EXPORTER_TEXTFILE_H_

#include <cstdint>
#include <string>

namespace qvnexporter {

// The file that textfile mode writes in its directory.
inline constexpr char kTextfileName[] = "qvngpu.prom";

// Writes text to DIR/NAME atomically: into a temporary file in DIR (named
// so that the textfile collector, which reads *.prom, skips it), flushed
// to disk, renamed over NAME, the directory flushed. Mode 0644. On failure
// NAME keeps its earlier content, the temporary file is gone, and the
// reason is in *out_error.
bool write_atomically(const std::string& dir, const std::string& name, const std::string& text,
                      std::string* out_error);

// The metrics of textfile mode itself, for the end of each file: when it
// was written (seconds since the epoch; the file holds it only when the
// write succeeds, so it is the last success) and how many writes failed
// since the exporter started. A file that stops being renewed is seen by
// either, or by the collector's modification time of the file.
std::string textfile_metrics(double written_at, uint64_t failed_writes);

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_TEXTFILE_H_
