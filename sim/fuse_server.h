// Serves a DriverModel as a FUSE file system: no caching (direct I/O, zero
// attribute and entry timeouts) so every read reaches the model, and
// allow_other so that unprivileged processes see it too.
#ifndef QVNSIM_FUSE_SERVER_H_
#define QVNSIM_FUSE_SERVER_H_

#include <string>

#include "driver_model.h"

namespace qvnsim {

// Mounts the model at `mountpoint`, reports readiness (or why the mount
// failed) on the control socket, then answers file requests and control
// requests until the control socket closes, and unmounts.
void serve_driver(DriverModel& model, const std::string& mountpoint, int control_fd);

}  // namespace qvnsim

#endif  // QVNSIM_FUSE_SERVER_H_
