#define FUSE_USE_VERSION 35
#include "fuse_server.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvnsim {
namespace {

DriverModel& model() { return *static_cast<DriverModel*>(fuse_get_context()->private_data); }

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
int on_truncate(const char*, off_t, struct fuse_file_info*) { return 0; }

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

}  // namespace

FuseServer::FuseServer(DriverModel& model, const std::string& mountpoint) {
  static const struct fuse_operations kOperations = make_operations();
  char program[] = "qvnsim";
  char option[] = "-o";
  char options[] = "allow_other,default_permissions,fsname=qvngpu,subtype=qvnsim";
  char* argv[] = {program, option, options, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_ = fuse_new(&args, &kOperations, sizeof kOperations, &model);
  if (fuse_ == nullptr) throw std::runtime_error("cannot set up the FUSE file system");
  if (fuse_mount(fuse_, mountpoint.c_str()) != 0) {
    fuse_destroy(fuse_);
    throw std::runtime_error("cannot mount the driver model at " + mountpoint +
                             " (is /dev/fuse there and the fuse module loaded?)");
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FuseServer::~FuseServer() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) std::abort();
  thread_.join();
  close(stop_fd_);
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
}

// fuse_loop cannot be stopped from outside; this loop also waits on the
// stop event.
void FuseServer::serve() {
  struct fuse_session* session = fuse_get_session(fuse_);
  struct fuse_buf buf = {};
  struct pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    int rc = fuse_session_receive_buf(session, &buf);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &buf);
  }
  free(buf.mem);
}

}  // namespace qvnsim
