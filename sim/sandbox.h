// The sandbox: a private mount namespace in which the virtual GPU's files
// stand at the driver's real paths (/sys/class/drm, /sys/kernel/debug/qvngpu,
// /dev/dri, and the PCI bus under /sys/bus/pci and /sys/devices) over a
// private /sys, /dev and /tmp, so that the library runs unchanged against
// them and the host is never touched.
#ifndef QVNSIM_SANDBOX_H_
#define QVNSIM_SANDBOX_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_control.h"
#include "scenario.h"

namespace qvnsim {

// Moves the calling process into a private mount namespace; a normal user
// gets a user namespace in which it is root. Must run before the process
// starts a thread. Throws std::runtime_error saying what is missing.
void enter_private_namespace();

// True when enter_private_namespace had to use a user namespace: only one
// user ID is mapped then, so no unprivileged user can be switched to.
bool in_user_namespace();

struct SandboxOptions {
  bool live = false;   // drifting values, as in the demo
  bool plain = false;  // plain files on a tmpfs, no driver model (benchmarks)
};

class Sandbox {
 public:
  explicit Sandbox(const Scenario& scenario, SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The driver model behind the files; throws in plain mode, which has none.
  DriverClient& driver();

  // The driver model's server process (-1 in plain mode), and the note
  // that someone else has reaped it after its death.
  pid_t server_pid() const { return server_; }
  void forget_server() { server_ = -1; }

  // Takes the machine down; returns the driver model server's wait status
  // (0 when it ended cleanly, and in plain mode). The destructor does it
  // too, ignoring the status.
  int shut_down();

 private:
  void start_server(const Scenario& scenario, bool live, const std::string& mountpoint);
  int stop_server();
  void mount_over(const char* target, const char* type, const char* options);
  void build_dev();
  void build_sys(const PciBus& bus);
  void build_tmp(int host_tmp);
  int unmount_all();

  std::unique_ptr<DriverClient> client_;
  pid_t server_ = -1;
  std::vector<std::string> mounts_;  // undone in reverse order
};

}  // namespace qvnsim

#endif  // QVNSIM_SANDBOX_H_
