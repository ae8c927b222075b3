// The pod and container of a process from its cgroup path: both cgroup
// drivers of the kubelet, every qos class, each runtime's prefix, and the
// paths that are no pod's container.
#include "pod_cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"

namespace qvnexporter {
namespace {

const std::string kUid = "0f5b7c2e-3a41-4d6b-9e8f-1a2b3c4d5e6f";
const std::string kSystemdUid = "0f5b7c2e_3a41_4d6b_9e8f_1a2b3c4d5e6f";
const std::string kId = "4c1e8f0a9b2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";

struct CgroupRow {
  const char* name;
  std::string path;
  std::optional<PodContainer> expected;
  friend void PrintTo(const CgroupRow& row, std::ostream* os) { *os << row.name; }
};

const PodContainer kPod{kUid, kId};

std::string systemd_pod(const std::string& qos) {
  const std::string level = qos.empty() ? "kubepods" : "kubepods-" + qos;
  return "/kubepods.slice/" + (qos.empty() ? "" : level + ".slice/") + level + "-pod" +
         kSystemdUid + ".slice";
}

std::string cgroupfs_pod(const std::string& qos) {
  return "/kubepods/" + (qos.empty() ? "" : qos + "/") + "pod" + kUid;
}

class CgroupPathTest : public ::testing::TestWithParam<CgroupRow> {};

TEST_P(CgroupPathTest, GivesThePodAndContainer) {
  EXPECT_EQ(pod_of_cgroup_path(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CgroupPathTest,
    ::testing::Values(
        // The systemd driver: each qos class, each runtime.
        CgroupRow{"systemd_guaranteed_containerd",
                  systemd_pod("") + "/cri-containerd-" + kId + ".scope", kPod},
        CgroupRow{"systemd_burstable_containerd",
                  systemd_pod("burstable") + "/cri-containerd-" + kId + ".scope", kPod},
        CgroupRow{"systemd_besteffort_containerd",
                  systemd_pod("besteffort") + "/cri-containerd-" + kId + ".scope", kPod},
        CgroupRow{"systemd_burstable_crio", systemd_pod("burstable") + "/crio-" + kId + ".scope",
                  kPod},
        CgroupRow{"systemd_besteffort_docker",
                  systemd_pod("besteffort") + "/docker-" + kId + ".scope", kPod},
        // The cgroupfs driver: each qos class; containerd and Docker name the
        // directory by the bare ID, CRI-O with its prefix.
        CgroupRow{"cgroupfs_guaranteed", cgroupfs_pod("") + "/" + kId, kPod},
        CgroupRow{"cgroupfs_burstable", cgroupfs_pod("burstable") + "/" + kId, kPod},
        CgroupRow{"cgroupfs_besteffort", cgroupfs_pod("besteffort") + "/" + kId, kPod},
        CgroupRow{"cgroupfs_besteffort_crio", cgroupfs_pod("besteffort") + "/crio-" + kId, kPod},
        // A static pod's UID is 32 hex digits.
        CgroupRow{"cgroupfs_static_pod",
                  "/kubepods/burstable/pod0123456789abcdef0123456789abcdef/" + kId,
                  PodContainer{"0123456789abcdef0123456789abcdef", kId}},
        // Nested: below a node's own container, below a kubelet slice, seen
        // from a container's cgroup namespace, a sub-cgroup of a container.
        CgroupRow{"nested_in_node_container",
                  "/system.slice/docker-" + std::string(64, 'a') + ".scope" +
                      cgroupfs_pod("burstable") + "/" + kId,
                  kPod},
        CgroupRow{"nested_kubelet_slice",
                  "/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
                  "kubelet-kubepods-besteffort-pod" +
                      kSystemdUid + ".slice/cri-containerd-" + kId + ".scope",
                  kPod},
        CgroupRow{"seen_from_a_cgroup_namespace_systemd",
                  "/../../kubepods-besteffort.slice/kubepods-besteffort-pod" + kSystemdUid +
                      ".slice/cri-containerd-" + kId + ".scope",
                  kPod},
        CgroupRow{"seen_from_a_cgroup_namespace_cgroupfs", "/../../pod" + kUid + "/" + kId, kPod},
        CgroupRow{"sub_cgroup_of_a_container",
                  systemd_pod("burstable") + "/cri-containerd-" + kId + ".scope/init", kPod},
        CgroupRow{"outermost_pod_of_a_nested_cluster",
                  cgroupfs_pod("burstable") + "/" + kId + "/kubepods/besteffort/pod" +
                      std::string("11111111-2222-3333-4444-555555555555/") + std::string(64, 'b'),
                  kPod},
        // Not a pod's container.
        CgroupRow{"not_a_pod", "/system.slice/containerd.service", std::nullopt},
        CgroupRow{"user_session", "/user.slice/user-0.slice/session-3.scope", std::nullopt},
        CgroupRow{"root", "/", std::nullopt}, CgroupRow{"empty", "", std::nullopt},
        CgroupRow{"qos_level_only", "/kubepods.slice/kubepods-burstable.slice", std::nullopt},
        CgroupRow{"pod_without_container", systemd_pod("burstable"), std::nullopt},
        CgroupRow{"crio_conmon", systemd_pod("burstable") + "/crio-conmon-" + kId + ".scope",
                  std::nullopt},
        // Malformed.
        CgroupRow{"systemd_uid_with_a_dash",
                  "/kubepods.slice/kubepods-pod6d3f9a10_2b4c_4e5f_8a9b-0c1d2e3f4a5b.slice/crio-" +
                      kId + ".scope",
                  std::nullopt},
        CgroupRow{"uid_too_short", "/kubepods/burstable/pod0f5b7c2e-3a41/" + kId, std::nullopt},
        CgroupRow{"uid_upper_case",
                  "/kubepods/burstable/pod0F5B7C2E-3A41-4D6B-9E8F-1A2B3C4D5E6F/" + kId,
                  std::nullopt},
        CgroupRow{"systemd_unknown_qos",
                  "/kubepods.slice/kubepods-golden.slice/kubepods-golden-pod" + kSystemdUid +
                      ".slice/cri-containerd-" + kId + ".scope",
                  std::nullopt},
        CgroupRow{"systemd_unknown_runtime", systemd_pod("burstable") + "/rkt-" + kId + ".scope",
                  std::nullopt},
        CgroupRow{"systemd_scope_without_prefix", systemd_pod("burstable") + "/" + kId + ".scope",
                  std::nullopt},
        CgroupRow{"container_id_short", cgroupfs_pod("burstable") + "/4c1e8f0a9b2d", std::nullopt},
        CgroupRow{"container_id_not_hex", cgroupfs_pod("burstable") + "/" + std::string(64, 'z'),
                  std::nullopt},
        CgroupRow{"pod_directory_elsewhere", "/machine/pod" + kUid + "/" + kId, std::nullopt}));

TEST(CgroupFileTest, TakesThePathOfTheLineThatIsAPodsContainer) {
  const std::string path = systemd_pod("burstable") + "/cri-containerd-" + kId + ".scope";
  // cgroup v2: one line.
  EXPECT_EQ(pod_of_cgroup_file("0::" + path + "\n"), kPod);
  // cgroup v1: a line for each hierarchy; the named systemd one comes first.
  const std::string v1 = "12:pids:" + cgroupfs_pod("") + "/" + kId + "\n" +
                         "11:cpu,cpuacct:" + cgroupfs_pod("") + "/" + kId + "\n" +
                         "1:name=systemd:" + cgroupfs_pod("") + "/" + kId + "\n";
  EXPECT_EQ(pod_of_cgroup_file(v1), kPod);
  // A hybrid host whose v1 lines are the init cgroup's and whose v2 line
  // is the pod's.
  EXPECT_EQ(pod_of_cgroup_file("1:name=systemd:/init.scope\n0::" + path), kPod);
  EXPECT_EQ(pod_of_cgroup_file("0::/init.scope\n"), std::nullopt);
  EXPECT_EQ(pod_of_cgroup_file(""), std::nullopt);
  EXPECT_EQ(pod_of_cgroup_file("no colons " + path + "\n"), std::nullopt);
}

TEST(CgroupFileTest, IsReadBelowTheGivenProcfs) {
  qvnexptest::ScratchDir procfs("procfs");
  ASSERT_EQ(::mkdir(procfs.file("42").c_str(), 0755), 0);
  qvnexptest::write_file(procfs.file("42/cgroup"),
                         "0::" + cgroupfs_pod("besteffort") + "/" + kId + "\n");
  EXPECT_EQ(pod_of_process(procfs.path(), 42), kPod);
  // A process that has gone, or was never there.
  EXPECT_EQ(pod_of_process(procfs.path(), 43), std::nullopt);
}

}  // namespace
}  // namespace qvnexporter
