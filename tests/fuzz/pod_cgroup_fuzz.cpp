// The exporter's reading of a process's cgroup file, on any text: a process
// on cgroup v2 with a delegated subtree names its own cgroups. A pod and
// container found must be ones that the text spells out: a UID in one of
// its two forms and a runtime's 64-digit ID.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pod_cgroup.h"

namespace {

using qvnfuzz::expect;

bool all_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_uid(const std::string& uid) {
  if (uid.size() == 32) return all_hex(uid);
  if (uid.size() != 36) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if ((uid[i] == '-') != dash || (!dash && !all_hex(uid.substr(i, 1)))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<qvnexporter::PodContainer> pod = qvnexporter::pod_of_cgroup_file(text);
  if (!pod) return 0;
  expect(is_uid(pod->pod_uid), "pod UID \"%s\" is no UID", pod->pod_uid.c_str());
  expect(pod->container_id.size() == 64 && all_hex(pod->container_id),
         "container ID \"%s\" is no runtime's ID", pod->container_id.c_str());
  std::string systemd_uid = pod->pod_uid;
  for (char& c : systemd_uid) c = c == '-' ? '_' : c;
  expect(text.find("pod" + pod->pod_uid) != std::string::npos ||
             text.find("pod" + systemd_uid + ".slice") != std::string::npos,
         "pod UID %s is not in the text", pod->pod_uid.c_str());
  expect(text.find(pod->container_id) != std::string::npos, "container ID %s is not in the text",
         pod->container_id.c_str());
  return 0;
}
