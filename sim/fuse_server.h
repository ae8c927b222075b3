// Serves a DriverModel as a FUSE file system: no caching (direct I/O, zero
// attribute and entry timeouts) so every read reaches the model, and
// allow_other so that unprivileged processes see it too.
#ifndef QVNSIM_FUSE_SERVER_H_
#define QVNSIM_FUSE_SERVER_H_

#include <string>
#include <thread>

#include "driver_model.h"

struct fuse;

namespace qvnsim {

class FuseServer {
 public:
  // Mounts at `mountpoint` and serves on a thread of its own; throws
  // std::runtime_error when the mount fails.
  FuseServer(DriverModel& model, const std::string& mountpoint);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

 private:
  void serve();

  struct fuse* fuse_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace qvnsim

#endif  // QVNSIM_FUSE_SERVER_H_
