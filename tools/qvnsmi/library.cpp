#include "library.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "library_notices.h"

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

int no_such_gpu(const std::string& message) {
  fprintf(stderr, "qvnsmi: %s\n", message.c_str());
  return kExitNoSuchGpu;
}

// The GPU that one -i id names, as an index into handles: an index, or a
// bus id that the library looks up (in-band and out-of-band alike).
int find_gpu(const std::vector<qvnml_device_t*>& handles, const std::string& id, size_t* out) {
  if (all_digits(id)) {
    uint64_t index = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    (void)ptr;
    if (ec != std::errc() || index >= handles.size()) {
      return no_such_gpu(
          "no GPU with index " + id + " (there " +
          (handles.size() == 1 ? "is 1 GPU" : "are " + std::to_string(handles.size()) + " GPUs") +
          ", from index 0)");
    }
    *out = index;
    return kExitOk;
  }
  qvnml_device_t* handle = nullptr;
  const qvnml_return_t rc =
      qvnml_device_get_handle_by_pci_bus_id_all(with_four_digit_domain(id).c_str(), &handle);
  if (rc == QVNML_ERROR_INVALID_ARGUMENT) {
    fprintf(stderr, "qvnsmi: '%s' is neither a GPU index nor a PCI bus id (see qvnsmi --help)\n",
            id.c_str());
    return kExitUsage;
  }
  const auto found = std::find(handles.begin(), handles.end(), handle);
  if (rc != QVNML_SUCCESS || found == handles.end()) {
    return no_such_gpu("no GPU with PCI bus id " + id);
  }
  *out = static_cast<size_t>(found - handles.begin());
  return kExitOk;
}

}  // namespace

LibrarySession::~LibrarySession() {
  if (open_) qvnml_shutdown();
}

int LibrarySession::open(const Options& options) {
  // The library's console lines are for people: on standard error with -v,
  // else nowhere, so that standard output carries only the tool's output.
  qvnml_set_console(options.verbose ? STDERR_FILENO : -1);
  if (options.trace_log) {
    const qvnml_return_t rc = qvnml_set_trace_log(options.trace_log->c_str());
    if (rc != QVNML_SUCCESS) {
      fprintf(stderr, "qvnsmi: cannot send the trace log to %s: %s\n", options.trace_log->c_str(),
              qvnml_error_string(rc));
      return kExitFailed;
    }
    const std::string notice = qvntools::trace_log_notice(*options.trace_log);
    if (!notice.empty()) fprintf(stderr, "qvnsmi: %s\n", notice.c_str());
  } else {
    // An operator's tool runs often: it does not grow a log by default.
    qvnml_set_trace_log(nullptr);
  }
  out_of_band_ = options.out_of_band;
  if (out_of_band_) {
    qvnml_out_of_band_init();
  } else {
    qvnml_init();
  }
  open_ = true;
  return kExitOk;
}

int select_gpus(const LibrarySession& session, const Options& options,
                std::vector<qvntools::GpuRef>* out) {
  const std::vector<qvnml_device_t*> handles =
      session.out_of_band() ? qvntools::out_of_band_gpus() : qvntools::all_gpus();
  if (handles.empty()) {
    return no_such_gpu(session.out_of_band() ? "no GPU of the maker found on the PCI bus"
                                             : "no GPU found (is the qvngpu driver loaded?)");
  }
  out->clear();
  if (options.gpu_ids.empty()) {
    for (size_t i = 0; i < handles.size(); ++i) {
      out->push_back({static_cast<uint32_t>(i), handles[i]});
    }
    return kExitOk;
  }
  for (const std::string& id : options.gpu_ids) {
    size_t index = 0;
    if (int rc = find_gpu(handles, id, &index); rc != kExitOk) return rc;
    bool seen = false;
    for (const qvntools::GpuRef& gpu : *out) seen = seen || gpu.index == index;
    if (!seen) out->push_back({static_cast<uint32_t>(index), handles[index]});
  }
  return kExitOk;
}

MachineReading read_machine(const LibrarySession& session,
                            const std::vector<qvntools::GpuRef>& gpus,
                            qvntools::ReadOptions options) {
  MachineReading machine;
  machine.out_of_band = session.out_of_band();
  if (machine.out_of_band) {
    for (const qvntools::GpuRef& gpu : gpus) {
      machine.gpus.push_back(qvntools::read_gpu_out_of_band(gpu.index, gpu.handle));
    }
  } else {
    machine.gpus = qvntools::read_gpus(gpus, options);
  }
  // Every reading holds the driver's version, read once.
  machine.driver_version = machine.gpus.empty()
                               ? qvntools::TextValue{qvntools::Reason::kNotSupported, ""}
                               : machine.gpus.front().driver_version;
  return machine;
}

}  // namespace qvnsmi
