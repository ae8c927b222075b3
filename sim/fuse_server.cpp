#define FUSE_USE_VERSION 35
#include "fuse_server.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A node with a delay answers late; a caller that gives up (a signal
// interrupts its read, or it is killed) gets EINTR at once.
int on_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  std::chrono::milliseconds delay{0};
  int rc = model().read(fi->fh, buf, size, offset, &delay);
  if (delay.count() > 0 && !model().wait_out(delay, [] { return fuse_interrupted() != 0; })) {
    return -EINTR;
  }
  return rc;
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

// Threads that answer the kernel's requests. Each waits in its own read of
// the FUSE device and the kernel hands a request to one waiting reader, so
// a request whose answer is delayed holds up only its own thread. The pool
// starts small and grows by one whenever every thread is busy.
constexpr int kFirstWorkers = 2;
constexpr int kMostWorkers = 64;

void on_wake(int) {}

// A signal without SA_RESTART takes a worker out of its read of the device.
void install_wake_signal() {
  struct sigaction action = {};
  action.sa_handler = on_wake;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

class Workers {
 public:
  explicit Workers(struct fuse_session* session) : session_(session) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kFirstWorkers; ++i) add_locked();
  }
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Ends every worker: each is woken from its read until all have ended.
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    while (running_ > 0) {
      for (std::thread& thread : threads_) pthread_kill(thread.native_handle(), SIGUSR1);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    lock.unlock();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void add_locked() {
    ++running_;
    ++idle_;
    threads_.emplace_back([this] { serve(); });
  }

  void serve() {
    struct fuse_buf buf = {};
    while (!stopping_) {
      int rc = fuse_session_receive_buf(session_, &buf);
      if (rc == -EINTR || rc == -EAGAIN) continue;
      if (rc <= 0) break;
      busy(true);
      fuse_session_process_buf(session_, &buf);
      busy(false);
    }
    free(buf.mem);
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }

  void busy(bool now) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ += now ? -1 : 1;
    if (idle_ == 0 && !stopping_ && static_cast<int>(threads_.size()) < kMostWorkers) {
      add_locked();
    }
  }

  struct fuse_session* session_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  int running_ = 0;
  int idle_ = 0;
  std::vector<std::thread> threads_;
};

// Answers the control socket until it closes or the FUSE connection ends.
void answer_control(DriverModel& model, struct fuse_session* session, int control_fd) {
  // Only the connection's end is watched on the device; the workers read it.
  struct pollfd fds[2] = {{fuse_session_fd(session), 0, 0}, {control_fd, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 && !answer_control_request(model, control_fd)) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
  }
}

// Answers what the kernel still has queued (the releases of files just
// closed), from this thread alone.
void drain(struct fuse_session* session) {
  fuse_session_reset(session);
  struct fuse_buf buf = {};
  struct pollfd pending = {fuse_session_fd(session), POLLIN, 0};
  while (poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN)) {
    int rc = fuse_session_receive_buf(session, &buf);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &buf);
  }
  free(buf.mem);
}

}  // namespace

// The workers answer the kernel; this thread answers the control socket.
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
  struct fuse_session* session = fuse_get_session(fuse.get());
  install_wake_signal();
  {
    Workers workers(session);
    send_message(control_fd, {{"ready", true}});
    answer_control(model, session, control_fd);
    // The caller is done: delayed answers go out now, and the workers end.
    model.stop();
    fuse_session_exit(session);
    workers.stop();
  }
  drain(session);
  ::umount2(mountpoint.c_str(), MNT_DETACH);
}

}  // namespace qvnsim
