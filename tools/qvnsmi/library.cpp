#include "library.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace qvnsmi {
namespace {

bool parse_hex(const std::string& text, size_t max_digits, uint64_t limit, uint64_t* out) {
  if (text.empty() || text.size() > max_digits) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 16);
  return ec == std::errc() && ptr == end && *out <= limit;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

uint64_t location_of(uint64_t domain, uint64_t bus, uint64_t device, uint64_t function) {
  return domain << 32 | bus << 8 | device << 3 | function;
}

// The PCI location of a GPU: from the start-up facts in-band, from the PCI
// scan out-of-band.
uint64_t location_of(const LibrarySession& session, qvnml_device_t* handle) {
  if (session.out_of_band()) {
    return location_of(handle->domain, handle->bus, handle->device, handle->func);
  }
  qvnml_pci_info_t pci = {};
  if (qvnml_device_get_pci_info(handle, &pci) != QVNML_SUCCESS) return UINT64_MAX;
  return location_of(pci.domain, pci.bus, pci.device, pci.func);
}

int no_such_gpu(const std::string& message) {
  fprintf(stderr, "qvnsmi: %s\n", message.c_str());
  return kExitNoSuchGpu;
}

// The GPU that one -i id names, as an index into handles.
int find_gpu(const LibrarySession& session, const std::vector<qvnml_device_t*>& handles,
             const std::string& id, size_t* out) {
  if (all_digits(id)) {
    uint64_t index = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    (void)ptr;
    if (ec != std::errc() || index >= handles.size()) {
      return no_such_gpu("no GPU with index " + id + " (there " +
                         (handles.size() == 1 ? "is 1 GPU" : "are " + std::to_string(handles.size()) + " GPUs") +
                         ", from index 0)");
    }
    *out = index;
    return kExitOk;
  }
  uint64_t location = 0;
  if (!parse_bus_id(id, &location)) {
    fprintf(stderr, "qvnsmi: '%s' is neither a GPU index nor a PCI bus id (see qvnsmi --help)\n",
            id.c_str());
    return kExitUsage;
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    if (location_of(session, handles[i]) == location) {
      *out = i;
      return kExitOk;
    }
  }
  return no_such_gpu("no GPU with PCI bus id " + id);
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

bool parse_bus_id(const std::string& text, uint64_t* out) {
  std::string rest = text;
  uint64_t domain = 0, bus = 0, device = 0, function = 0;
  const size_t first = rest.find(':');
  if (first == std::string::npos) return false;
  const size_t second = rest.find(':', first + 1);
  if (second != std::string::npos) {
    if (!parse_hex(rest.substr(0, first), 8, UINT32_MAX, &domain)) return false;
    rest = rest.substr(first + 1);
  }
  const size_t colon = rest.find(':');
  const size_t dot = rest.find('.', colon);
  if (dot == std::string::npos) return false;
  if (!parse_hex(rest.substr(0, colon), 2, 0xff, &bus) ||
      !parse_hex(rest.substr(colon + 1, dot - colon - 1), 2, 0x1f, &device) ||
      !parse_hex(rest.substr(dot + 1), 1, 7, &function)) {
    return false;
  }
  *out = location_of(domain, bus, device, function);
  return true;
}

int select_gpus(const LibrarySession& session, const Options& options,
                std::vector<SelectedGpu>* out) {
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
    if (int rc = find_gpu(session, handles, id, &index); rc != kExitOk) return rc;
    bool seen = false;
    for (const SelectedGpu& gpu : *out) seen = seen || gpu.index == index;
    if (!seen) out->push_back({static_cast<uint32_t>(index), handles[index]});
  }
  return kExitOk;
}

MachineReading read_machine(const LibrarySession& session, const std::vector<SelectedGpu>& gpus,
                            ReadNeeds needs) {
  MachineReading machine;
  machine.out_of_band = session.out_of_band();
  machine.driver_version = {qvntools::Reason::kNotSupported, ""};
  if (!machine.out_of_band && needs.driver_version && !gpus.empty()) {
    // The driver's version belongs to the driver as a whole: read it once.
    machine.driver_version = qvntools::read_driver_version(gpus.front().handle);
  }
  qvntools::ReadOptions read_options;
  read_options.processes = needs.processes;
  read_options.statistics = needs.statistics;
  read_options.details = needs.details;
  read_options.driver_version = false;
  for (const SelectedGpu& gpu : gpus) {
    qvntools::GpuReading reading =
        machine.out_of_band ? qvntools::read_gpu_out_of_band(gpu.index, gpu.handle)
                            : qvntools::read_gpu(gpu.index, gpu.handle, read_options);
    reading.driver_version = machine.driver_version;
    machine.gpus.push_back(std::move(reading));
  }
  return machine;
}

}  // namespace qvnsmi
