#define FUSE_USE_VERSION 35
#include "fuse_server.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "driver_control.h"
#include "unique_fd.h"

namespace qvnsim {
namespace {

DriverModel& model() {
  return *static_cast<DriverModel*>(fuse_get_context()->private_data);
}

void* on_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Every access reaches the model: nothing is cached in the kernel.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->ac_attr_timeout_set = 1;
  cfg->ac_attr_timeout = 0;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  return model().getattr(path, st);
}

int on_readlink(const char* path, char* buf, size_t size) {
  std::string target;
  int rc = model().readlink(path, &target);
  if (rc != 0) return rc;
  snprintf(buf, size, "%s", target.c_str());
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  std::vector<std::string> names;
  int rc = model().list(path, &names);
  if (rc != 0) return rc;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : names) {
    fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int on_open(const char* path, struct fuse_file_info* fi) {
  uint64_t handle = 0;
  int rc = model().open(path, fi->flags, &handle);
  if (rc != 0) return rc;
  fi->fh = handle;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->noflush = 1;  // a close needs no answer from the model
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return model().read(fi->fh, buf, size, offset);
}

int on_write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
  return model().write(fi->fh, buf, size);
}

// O_TRUNC from a shell's "echo 1 > node" arrives as a truncation; a sysfs
// attribute ignores it and takes the following write whole.
int on_truncate(const char*, off_t, struct fuse_file_info*) {
  return 0;
}

int on_release(const char*, struct fuse_file_info* fi) {
  model().release(fi->fh);
  return 0;
}

int on_ioctl(const char* path, unsigned int cmd, void*, struct fuse_file_info*, unsigned int,
             void* data) {
  return model().statistics_request(path, cmd, data, fuse_get_context()->pid);
}

struct fuse_operations make_operations() {
  struct fuse_operations ops = {};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.truncate = on_truncate;
  ops.release = on_release;
  ops.ioctl = on_ioctl;
  return ops;
}

// Mounts a FUSE connection at the mount point and returns its device
// descriptor, which libfuse then serves as "/dev/fd/N". libfuse's own mount
// would also run mount(8) to keep /etc/mtab, which has no place here.
UniqueFd mount_device(const std::string& mountpoint) {
  UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device.valid()) return device;
  char options[160];
  snprintf(options, sizeof options,
           "fd=%d,rootmode=40000,user_id=%u,group_id=%u,allow_other,default_permissions",
           device.get(), ::geteuid(), ::getegid());
  if (::mount("qvngpu", mountpoint.c_str(), "fuse.qvnsim", MS_NOSUID | MS_NODEV, options) != 0) {
    device.reset();
  }
  return device;
}

// The buffer of the kernel's requests, which libfuse allocates at the first
// request and leaves to its caller.
struct RequestBuffer {
  RequestBuffer() = default;
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;
  ~RequestBuffer() { free(buf.mem); }
  struct fuse_buf buf = {};
};

}  // namespace

// One thread serves both the kernel's requests and the control socket, so
// the model needs no lock.
void serve_driver(DriverModel& model, const std::string& mountpoint, int control_fd) {
  static const struct fuse_operations kOperations = make_operations();
  char program[] = "qvnsim";
  char* argv[] = {program, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  // The file system owns the device descriptor once mounted, and closes it
  // when it is destroyed.
  const std::unique_ptr<struct fuse, void (*)(struct fuse*)> fuse(
      fuse_new(&args, &kOperations, sizeof kOperations, &model), fuse_destroy);
  fuse_opt_free_args(&args);
  if (!fuse) {
    send_message(control_fd, {{"error", "cannot set up the FUSE file system"}});
    return;
  }
  UniqueFd device = mount_device(mountpoint);
  char device_path[32];
  snprintf(device_path, sizeof device_path, "/dev/fd/%d", device.get());
  if (!device.valid() || fuse_mount(fuse.get(), device_path) != 0) {
    if (device.valid()) ::umount2(mountpoint.c_str(), MNT_DETACH);
    send_message(control_fd, {{"error", "cannot mount the driver model at " + mountpoint + ": " +
                                            std::strerror(errno)}});
    return;
  }
  (void)device.release();
  send_message(control_fd, {{"ready", true}});

  struct fuse_session* session = fuse_get_session(fuse.get());
  RequestBuffer request;
  // Answers one request of the kernel's; false when the connection is over.
  auto serve_request = [&] {
    int rc = fuse_session_receive_buf(session, &request.buf);
    if (rc == -EINTR || rc == -EAGAIN) return true;
    if (rc <= 0) return false;
    fuse_session_process_buf(session, &request.buf);
    return true;
  };
  struct pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {control_fd, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 && !answer_control_request(model, control_fd)) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if ((fds[0].revents & POLLIN) && !serve_request()) break;
  }
  // The caller is done: answer what the kernel still has queued (the
  // releases of files just closed), then unmount.
  struct pollfd pending = {fuse_session_fd(session), POLLIN, 0};
  while (poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) && serve_request()) {
  }
  ::umount2(mountpoint.c_str(), MNT_DETACH);
}

}  // namespace qvnsim
