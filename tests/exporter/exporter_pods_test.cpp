// Pod attribution on the virtual GPU: the exporter reads the cgroup files of
// a procfs tree planted through --path.procfs, in which process 1 of the
// scenario runs in a pod's container, and labels and sums what it shows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exporter_run.h"

namespace qvnexptest {
namespace {

const std::string kUid = "6d3f9a10-2b4c-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kId = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Process 1's cgroup, as the kubelet's systemd driver names it (the UID
// with "_" for "-").
const std::string kPodCgroup =
    "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod"
    "6d3f9a10_2b4c_4e5f_8a9b_0c1d2e3f4a5b.slice/cri-containerd-" +
    kId + ".scope\n";
const std::string kHostCgroup = "0::/system.slice/qvnsmi-exporter.service\n";

// The procfs tree: DIR/PID/cgroup for each process given.
class ProcfsTree {
 public:
  ProcfsTree() : dir_("procfs") {}
  const std::string& path() const { return dir_.path(); }
  std::string cgroup_file(pid_t pid) const { return dir_.file(std::to_string(pid) + "/cgroup"); }
  void plant(pid_t pid, const std::string& cgroup) const {
    ::mkdir(dir_.file(std::to_string(pid)).c_str(), 0755);
    write_file(cgroup_file(pid), cgroup);
  }

 private:
  ScratchDir dir_;
};

double process_memory(const json& scenario, int gpu, const json& pid) {
  const json& own = scenario["gpus"][gpu];
  const json& processes = own.contains("statistics") && own["statistics"].contains("processes")
                              ? own["statistics"]["processes"]
                              : scenario["statistics"]["processes"];
  for (const json& record : processes) {
    if (record["pid"] == pid) return record["counters"]["MemoryUsageAllocGPUMemLMA"];
  }
  throw std::runtime_error("no such process in the scenario: " + pid.dump());
}

TEST(ExporterPodsTest, LabelsTheProcessesOfAPodAndSumsEachContainer) {
  const json scenario = default_scenario();
  ProcfsTree procfs;
  procfs.plant(1, kPodCgroup);
  Exporter exporter(
      ExporterOptions().with_args({"--collect.pods", "--path.procfs", procfs.path()}));
  procfs.plant(exporter.pid(), kHostCgroup);
  const std::string exporter_pid = std::to_string(exporter.pid());

  Metrics metrics = exporter.scrape();
  for (const int gpu : {0, 1}) {
    const std::string index = std::to_string(gpu);
    const LabelSet pod = {{"gpu", index}, {"pod_uid", kUid}, {"container_id", kId}};
    LabelSet process = pod;
    process["pid"] = "1";
    EXPECT_EQ(metrics.value("qvngpu_process_memory_bytes", process),
              process_memory(scenario, gpu, 1))
        << "GPU " << gpu;
    EXPECT_EQ(metrics.find("qvngpu_process_memory_total_bytes", process).size(), 1u);
    EXPECT_EQ(metrics.value("qvngpu_pod_memory_bytes", pod), process_memory(scenario, gpu, 1))
        << "GPU " << gpu;
    EXPECT_EQ(metrics.find("qvngpu_pod_memory_bytes", {{"gpu", index}}).size(), 1u);
  }
  // The exporter itself, on GPU 0, runs in no pod: its series carry neither label.
  const std::vector<Sample> own =
      metrics.find("qvngpu_process_memory_bytes", {{"gpu", "0"}, {"pid", exporter_pid}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].labels.count("pod_uid"), 0u);
  EXPECT_EQ(own[0].labels.count("container_id"), 0u);
  EXPECT_EQ(promtool_check_metrics(exporter.get("/metrics").body), "");

  // Each scrape reads the cgroups afresh: with the exporter in the same
  // container, GPU 0's container holds both processes' memory.
  procfs.plant(exporter.pid(), kPodCgroup);
  metrics = exporter.scrape();
  EXPECT_EQ(metrics.value("qvngpu_pod_memory_bytes", {{"gpu", "0"}, {"pod_uid", kUid}}),
            process_memory(scenario, 0, 1) + process_memory(scenario, 0, "caller"));
  EXPECT_EQ(metrics.find("qvngpu_process_memory_bytes", {{"gpu", "0"}, {"pod_uid", kUid}}).size(),
            2u);
  EXPECT_EQ(exporter.stop(), 0);
}

// The number of times a file was opened while `action` ran, by inotify.
int opens_during(const std::string& path, const std::function<void()>& action) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
    throw std::runtime_error("cannot watch " + path);
  }
  action();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    opens += static_cast<int>(n / sizeof(inotify_event));
  }
  close(fd);
  return opens;
}

TEST(ExporterPodsTest, WithoutTheOptionNoCgroupFileIsRead) {
  ProcfsTree procfs;
  procfs.plant(1, kPodCgroup);
  const auto scrape_with = [&](std::vector<std::string> args) {
    Metrics metrics;
    const int opens = opens_during(procfs.cgroup_file(1), [&] {
      Exporter exporter(ExporterOptions().with_args(std::move(args)));
      metrics = exporter.scrape();
    });
    return std::make_pair(opens, metrics);
  };
  const auto [off_opens, off] = scrape_with({"--path.procfs", procfs.path()});
  EXPECT_EQ(off_opens, 0);
  EXPECT_TRUE(off.find("qvngpu_pod_memory_bytes").empty());
  EXPECT_TRUE(off.find("qvngpu_process_memory_bytes", {{"pod_uid", kUid}}).empty());
  EXPECT_EQ(off.find("qvngpu_process_memory_bytes", {{"pid", "1"}}).size(), 2u);
  // The same tree with the option: the file is read (once for each GPU
  // that lists the process).
  const auto [on_opens, on] = scrape_with({"--collect.pods", "--path.procfs", procfs.path()});
  EXPECT_GE(on_opens, 1);
  EXPECT_EQ(on.find("qvngpu_pod_memory_bytes").size(), 2u);
}

}  // namespace
}  // namespace qvnexptest
