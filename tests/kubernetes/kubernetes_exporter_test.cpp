// The installed exporter inside the virtual GPU with the command line that
// each kustomization's DaemonSet gives it: the kubelet's probes and a scrape
// answer. The pod's listen address on every address becomes the test's
// loopback address, and the host's /proc that the pod mounts at /host/proc
// is this machine's /proc.
#include <gtest/gtest.h>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

// The exporter's container of each kustomization's DaemonSet, by the
// kustomization's directory.
json containers() {
  std::string out;
  if (run({NODE, QVN_CHECKER, "containers", QVN_DEPLOY}, &out) != 0) {
    throw std::runtime_error("check_manifests.js containers failed: " + out);
  }
  return json::parse(out);
}

std::vector<std::string> test_args(const json& container) {
  std::vector<std::string> args;
  for (std::string arg : container["args"]) {
    if (arg.rfind("--web.listen-address=", 0) == 0) continue;  // the test's own instead
    if (arg == "--path.procfs=/host/proc") arg = "--path.procfs=/proc";
    args.push_back(arg);
  }
  return args;
}

TEST(KubernetesExporterTest, ProbesAndScrapeAnswerWithEachVariantsCommandLine) {
  const json variants = containers();
  ASSERT_EQ(variants.size(), 4u) << variants.dump();  // ., base and two overlays
  for (const auto& [variant, container] : variants.items()) {
    SCOPED_TRACE(variant);
    Exporter exporter(ExporterOptions().with_args(test_args(container)));
    for (const char* probe : {"livenessProbe", "readinessProbe"}) {
      const Answer answer = exporter.get(container[probe]["httpGet"]["path"]);
      EXPECT_EQ(answer.status, 200) << probe << ": " << answer.body;
    }
    const Metrics metrics = exporter.scrape();
    EXPECT_EQ(metrics.value("qvngpu_up", {{"gpu", "0"}}), 1);
    EXPECT_EQ(metrics.find("qvngpu_process_memory_bytes").empty(), false);
    EXPECT_EQ(exporter.stop(), 0);
  }
}

}  // namespace
}  // namespace qvnexptest
