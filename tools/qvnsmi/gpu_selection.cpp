#include "gpu_selection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "command_line.h"
#include "exit_status.h"
#include "out_of_band_reading.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Other GPU tools print bus ids with an eight-digit domain
// ("00000000:03:00.0") and users paste them; the library takes four, and an
// eight-digit domain whose upper digits are zero is the same domain.
std::string with_four_digit_domain(const std::string& id) {
  const size_t colon = id.find(':');
  if (colon == 8 && id.compare(0, 4, "0000") == 0) return id.substr(4);
  return id;
}

// Whether the device and function of a bus id ("...:1f.7") lie on a PCI
// bus at all: a device above 0x1f or a function above 7 names no slot, and
// is as wrong as a malformed id.
bool possible_slot(const std::string& id) {
  const size_t colon = id.rfind(':');
  const size_t dot = id.rfind('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return true;
  unsigned device = 0, function = 0;
  const char* first = id.data() + colon + 1;
  const auto device_end = std::from_chars(first, id.data() + dot, device, 16);
  const auto function_end =
      std::from_chars(id.data() + dot + 1, id.data() + id.size(), function, 16);
  if (device_end.ec != std::errc() || function_end.ec != std::errc()) return true;
  return device <= 0x1f && function <= 7;
}

int not_an_id(const std::string& id) {
  fprintf(stderr, "qvnsmi: %s is neither a GPU index nor a PCI bus id (see qvnsmi --help)\n",
          quoted_argument(id).c_str());
  return kExitUsage;
}

int no_such_gpu(const std::string& message) {
  fprintf(stderr, "qvnsmi: %s\n", message.c_str());
  return kExitNoSuchGpu;
}

// A bus id as the library takes it, in the form the out-of-band location
// is written: four-digit domain, lower-case digits.
std::string canonical_bus_id(const std::string& id) {
  std::string canonical = with_four_digit_domain(id);
  if (std::count(canonical.begin(), canonical.end(), ':') == 1) canonical = "0000:" + canonical;
  std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return canonical;
}

// Out-of-band, the GPUs are matched by the location the scan listed, which
// every user can see; the records' own location is set by the snapshot,
// which only root can take.
qvnml_device_t* out_of_band_gpu_of(const std::vector<qvnml_device_t*>& handles,
                                   const std::string& id) {
  const std::string wanted = canonical_bus_id(id);
  for (qvnml_device_t* handle : handles) {
    if (out_of_band_bus_id(handle) == wanted) return handle;
  }
  return nullptr;
}

// The GPU that one -i id names, as an index into handles: an index, or a
// bus id (in-band looked up by the library, which also checks its form).
int find_gpu(const std::vector<qvnml_device_t*>& handles, const std::string& id, bool out_of_band,
             size_t* out) {
  if (all_digits(id)) {
    uint64_t index = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    (void)ptr;
    if (ec != std::errc() || index >= handles.size()) {
      return no_such_gpu(
          "no GPU with index " + cut(id, 40) + " (there " +
          (handles.size() == 1 ? "is 1 GPU" : "are " + std::to_string(handles.size()) + " GPUs") +
          ", from index 0)");
    }
    *out = index;
    return kExitOk;
  }
  if (!possible_slot(id)) return not_an_id(id);
  qvnml_device_t* handle = nullptr;
  const qvnml_return_t rc =
      qvnml_device_get_handle_by_pci_bus_id_all(with_four_digit_domain(id).c_str(), &handle);
  if (rc == QVNML_ERROR_INVALID_ARGUMENT) return not_an_id(id);
  if (out_of_band) handle = out_of_band_gpu_of(handles, id);
  const auto found = std::find(handles.begin(), handles.end(), handle);
  if ((rc != QVNML_SUCCESS && !out_of_band) || found == handles.end()) {
    return no_such_gpu("no GPU with PCI bus id " + cut(printable(id), 40));
  }
  *out = static_cast<size_t>(found - handles.begin());
  return kExitOk;
}

}  // namespace

int select_gpus(const LibrarySession& session, const std::vector<std::string>& ids,
                std::vector<qvntools::GpuRef>* out) {
  const std::vector<qvnml_device_t*> handles =
      session.out_of_band() ? out_of_band_gpus() : qvntools::all_gpus();
  if (handles.empty()) {
    return no_such_gpu(session.out_of_band() ? "no GPU of the maker found on the PCI bus"
                                             : "no GPU found (is the qvngpu driver loaded?)");
  }
  out->clear();
  if (ids.empty()) {
    for (size_t i = 0; i < handles.size(); ++i) {
      out->push_back({static_cast<uint32_t>(i), handles[i]});
    }
    return kExitOk;
  }
  // A GPU named twice, by index and bus id, is a mistake in the list.
  for (const std::string& id : ids) {
    size_t index = 0;
    if (int rc = find_gpu(handles, id, session.out_of_band(), &index); rc != kExitOk) return rc;
    for (const qvntools::GpuRef& gpu : *out) {
      if (gpu.index == index) {
        return usage_error("-i names GPU " + std::to_string(index) + " twice (" +
                           quoted_argument(id) + " is GPU " + std::to_string(index) + " again)");
      }
    }
    out->push_back({static_cast<uint32_t>(index), handles[index]});
  }
  return kExitOk;
}

}  // namespace qvnsmi
