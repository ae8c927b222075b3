#include "pod_cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qvnexporter {
namespace {

// The prefixes that the container runtimes give a container's cgroup:
// containerd, CRI-O and Docker (cri-dockerd). CRI-O's "crio-conmon-" is
// its monitor, outside the container, and is refused by the ID check.
constexpr std::string_view kRuntimePrefixes[] = {"cri-containerd-", "crio-", "docker-"};

// The quality-of-service levels below kubepods; guaranteed pods have none.
constexpr std::string_view kQosLevels[] = {"burstable", "besteffort"};

// A cgroup file holds one line for each hierarchy; cgroup v1 with every
// controller has about a dozen, each well under a kilobyte.
constexpr size_t kCgroupFileLimit = 16 * 1024;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Lower-case hex digits only, as the kubelet and the runtimes write them.
bool is_lower_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// A pod UID: a UUID (8-4-4-4-12), or the 32 hex digits that the kubelet
// gives a static pod.
bool is_pod_uid(std::string_view uid) {
  if (uid.size() == 32) return is_lower_hex(uid);
  if (uid.size() != 36) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uid[i] != '-' : !is_hex_digit(uid[i])) return false;
  }
  return true;
}

bool is_container_id(std::string_view id) {
  return id.size() == 64 && is_lower_hex(id);
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// "kubepods", "kubepods-burstable" or "kubepods-besteffort", alone or at
// the end of a parent slice's name ("kubelet-kubepods-burstable").
bool is_kubepods_slice_stem(std::string_view stem) {
  for (std::string_view qos : kQosLevels) {
    const std::string name = std::string("kubepods-") + std::string(qos);
    if (stem == name || ends_with(stem, "-" + name)) return true;
  }
  return stem == "kubepods" || ends_with(stem, "-kubepods");
}

// The pod UID of a systemd pod slice, "kubepods-<qos>-pod<UID>.slice" with
// "_" in place of the UID's "-".
std::optional<std::string> systemd_pod_uid(std::string_view part) {
  if (!ends_with(part, ".slice")) return std::nullopt;
  part.remove_suffix(6);
  const size_t pod = part.rfind("-pod");
  if (pod == std::string_view::npos || !is_kubepods_slice_stem(part.substr(0, pod))) {
    return std::nullopt;
  }
  std::string uid(part.substr(pod + 4));
  // The slice's UID has "_" at every place of the UID's "-": one with a
  // "-" there is no name the kubelet gives.
  if (uid.find('-') != std::string::npos) return std::nullopt;
  std::replace(uid.begin(), uid.end(), '_', '-');
  if (!is_pod_uid(uid)) return std::nullopt;
  return uid;
}

// The pod UID of a cgroupfs pod directory, "pod<UID>" right below kubepods
// or its qos level. Seen from a container's own cgroup namespace, the path
// climbs out of it with ".." up to that level.
std::optional<std::string> cgroupfs_pod_uid(std::string_view parent, std::string_view part) {
  const bool below_kubepods =
      parent == "kubepods" || parent == ".." ||
      std::find(std::begin(kQosLevels), std::end(kQosLevels), parent) != std::end(kQosLevels);
  if (!below_kubepods || !starts_with(part, "pod")) return std::nullopt;
  const std::string_view uid = part.substr(3);
  if (!is_pod_uid(uid)) return std::nullopt;
  return std::string(uid);
}

// The container ID of the component below a pod: "<runtime>-<ID>.scope"
// with the systemd driver, "<ID>" (or CRI-O's "crio-<ID>") with cgroupfs.
std::optional<std::string> container_id(std::string_view part, bool systemd) {
  if (systemd) {
    if (!ends_with(part, ".scope")) return std::nullopt;
    part.remove_suffix(6);
  }
  bool prefixed = false;
  for (std::string_view prefix : kRuntimePrefixes) {
    if (starts_with(part, prefix)) {
      part.remove_prefix(prefix.size());
      prefixed = true;
      break;
    }
  }
  if ((systemd && !prefixed) || !is_container_id(part)) return std::nullopt;
  return std::string(part);
}

}  // namespace

std::optional<PodContainer> pod_of_cgroup_path(std::string_view path) {
  const std::vector<std::string_view> parts = components(path);
  // The outermost pod: a process of a cluster nested in a pod belongs to
  // that pod as this node's kubelet sees it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::optional<std::string> uid = systemd_pod_uid(parts[i]);
    const bool systemd = uid.has_value();
    if (!systemd && i > 0) uid = cgroupfs_pod_uid(parts[i - 1], parts[i]);
    if (!uid) continue;
    std::optional<std::string> id = container_id(parts[i + 1], systemd);
    if (!id) return std::nullopt;
    return PodContainer{std::move(*uid), std::move(*id)};
  }
  return std::nullopt;
}

std::optional<PodContainer> pod_of_cgroup_file(std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // HIERARCHY:CONTROLLERS:PATH; the path itself may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (std::optional<PodContainer> pod = pod_of_cgroup_path(line.substr(second + 1))) return pod;
  }
  return std::nullopt;
}

std::optional<PodContainer> pod_of_process(const std::string& procfs, uint32_t pid) {
  const std::string path = procfs + "/" + std::to_string(pid) + "/cgroup";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // A proc file gives its text over as many reads as it needs; the text is
  // bounded, and a longer one is cut (its first lines are the ones read).
  std::string text(kCgroupFileLimit, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(length);
  return pod_of_cgroup_file(text);
}

}  // namespace qvnexporter
