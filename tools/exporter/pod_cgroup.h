// The Kubernetes pod and container of a process, from the cgroup path that
// the kubelet gives each container: with the systemd cgroup driver
//   /kubepods.slice/kubepods-<qos>.slice/kubepods-<qos>-pod<UID>.slice/<runtime>-<ID>.scope
// and with the cgroupfs driver
//   /kubepods/<qos>/pod<UID>/<ID>
// where the guaranteed class has no <qos> level. Paths nested below another
// cgroup (a node that runs in a container, a kubelet slice) are found too.
#ifndef QVN_TOOLS_EXPORTER_POD_CGROUP_H_
#define QVN_TOOLS_EXPORTER_POD_CGROUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvnexporter {

struct PodContainer {
  std::string pod_uid;       // in its usual form, as the API server gives it
  std::string container_id;  // the runtime's ID, without any runtime prefix
  bool operator==(const PodContainer& other) const {
    return pod_uid == other.pod_uid && container_id == other.container_id;
  }
};

// The pod and container of one cgroup path, or nothing when the path is no
// container of a pod.
std::optional<PodContainer> pod_of_cgroup_path(std::string_view path);

// The pod and container of a process from the text of its cgroup file
// ("HIERARCHY:CONTROLLERS:PATH" lines, cgroup v1 or v2): the first line
// whose path is a pod's container, or nothing.
std::optional<PodContainer> pod_of_cgroup_file(std::string_view text);

// Reads PROCFS/PID/cgroup and gives the process's pod and container;
// nothing when the process is in no pod or the file cannot be read (the
// process has gone).
std::optional<PodContainer> pod_of_process(const std::string& procfs, uint32_t pid);

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_POD_CGROUP_H_
