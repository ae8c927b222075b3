// The health of each GPU and of the machine as metrics: the level-1 checks
// of tools/common (those of qvnsmi diag) judged on the scrape's readings,
// each result a number, each reason a fixed code in a label (never a live
// number, so that a series stays the same from scrape to scrape).
#ifndef QVN_TOOLS_EXPORTER_HEALTH_METRICS_H_
#define QVN_TOOLS_EXPORTER_HEALTH_METRICS_H_

#include <vector>

#include "gpu_reading.h"
#include "prometheus_text.h"

namespace qvnexporter {

// Adds qvngpu_health and qvngpu_health_info for every check of every GPU
// read, and qvngpu_presence_health with its info for the machine, from a
// scan of the PCI bus. A skipped check has no qvngpu_health sample (it
// judged nothing), only its info. deadline_seconds: the collection's timeout,
// for the response check's reason.
void add_health(const std::vector<qvntools::GpuReading>& readings, double deadline_seconds,
                Exposition* out);

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_HEALTH_METRICS_H_
