#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fuse_server.h"
#include "unique_fd.h"

namespace qvnsim {
namespace {

bool g_user_namespace = false;

// Device nodes the sandbox's /dev keeps from the host's (never created:
// the host's /dev is a shared devtmpfs, so they are bound in).
const char* const kDevNodes[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse"};

// The trace log's path: never taken from the host's /tmp.
constexpr char kPrivateTmpEntry[] = "smi.log";

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) fail_errno("cannot open " + path);
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) fail_errno("cannot write " + path);
}

void make_dirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), slash == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) {
      fail_errno("cannot make directory " + part);
    }
    if (slash == std::string::npos) break;
  }
  ::chmod(path.c_str(), mode);
}

void make_file(const std::string& path, const std::string& content = {}, mode_t mode = 0644) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) fail_errno("cannot create " + path);
  ssize_t n = ::write(fd.get(), content.data(), content.size());
  ::fchmod(fd.get(), mode);
  if (n != static_cast<ssize_t>(content.size())) fail_errno("cannot write " + path);
}

void bind_mount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) {
    fail_errno("cannot bind " + source + " to " + target);
  }
}

bool exists(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0;
}

void make_link(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) fail_errno("cannot link " + path);
}

// A BAR as its resourceN file: sparse, as long as the BAR, holding the
// firmware's bytes that lie within it.
void make_bar4(const std::string& path, const PciDevice& device) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) fail_errno("cannot create " + path);
  bool written = ::ftruncate(fd.get(), static_cast<off_t>(device.bar4_size)) == 0;
  for (const auto& [offset, bytes] : bar4_contents(device)) {
    if (offset >= device.bar4_size) continue;
    size_t length = std::min<uint64_t>(bytes.size(), device.bar4_size - offset);
    written = written && ::pwrite(fd.get(), bytes.data(), length, static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(length);
  }
  if (!written) fail_errno("cannot write " + path);
}

// The PCI bus as plain files on the private /sys, laid out as Linux does:
// the device directories under /sys/devices, linked from
// /sys/bus/pci/devices, each bound driver's directory under
// /sys/bus/pci/drivers. libpciaccess maps BAR4 from resource4 shared, which
// a file of the driver model could not offer.
void lay_out_pci_bus(const PciBus& bus) {
  if (!bus.present) return;
  make_dirs("/sys/bus/pci/devices", 0755);
  make_dirs("/sys/bus/pci/drivers", 0755);
  for (const PciDevice& device : bus.devices) {
    const std::string parent = "pci" + device.location.substr(0, 4) + ":00/" + device.location;
    const std::string dir = "/sys/devices/" + parent;
    make_dirs(dir, 0755);
    make_link("../../../devices/" + parent, "/sys/bus/pci/devices/" + device.location);
    for (const auto& [name, text] : id_attributes(device)) make_file(dir + "/" + name, text, 0444);
    if (!device.probe_fails) make_file(dir + "/config", config_space(device), 0644);
    make_file(dir + "/resource", resource_table(device), 0444);
    if (device.bar4_size != 0) make_bar4(dir + "/resource4", device);
    if (!device.driver.empty()) {
      make_dirs("/sys/bus/pci/drivers/" + device.driver, 0755);
      make_link("../../../bus/pci/drivers/" + device.driver, dir + "/driver");
    }
  }
}

bool has_tree(const Scenario& scenario, const std::string& root) {
  auto it = scenario.nodes().lower_bound(root);
  return it != scenario.nodes().end() && (it->first == root || it->first.rfind(root + "/", 0) == 0);
}

// The scenario as plain files: no driver behaviour, no counting.
void lay_out_plain(const Scenario& scenario, const std::string& tree) {
  for (const auto& [path, node] : scenario.nodes()) {
    const std::string full = tree + path;
    make_dirs(full.substr(0, full.rfind('/')), 0755);
    switch (node.type) {
      case Node::Type::kDirectory:
        make_dirs(full, node.mode);
        break;
      case Node::Type::kLink:
        make_link(node.content, full);
        break;
      case Node::Type::kFifo:
        if (::mkfifo(full.c_str(), node.mode) != 0) fail_errno("cannot make FIFO " + full);
        break;
      case Node::Type::kFile:
        make_file(full, node.content, node.mode);
        break;
    }
  }
}

}  // namespace

void enter_private_namespace() {
  if (::access("/dev/fuse", F_OK) != 0) {
    throw std::runtime_error(
        "the virtual GPU needs /dev/fuse, which is missing: load the fuse module (modprobe fuse)");
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    throw std::runtime_error(
        "the virtual GPU needs /dev/fuse, which this user may not open (most systems give it "
        "mode 0666; this one does not): run as root, or chmod 0666 /dev/fuse");
  }
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) fail_errno("cannot create a private mount namespace");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      fail_errno(
          "as a normal user the virtual GPU needs a user namespace, and the kernel refused one "
          "(see the sysctls kernel.unprivileged_userns_clone and user.max_user_namespaces, or "
          "run as root)");
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    g_user_namespace = true;
  }
  // Nothing mounted from here on may reach the host.
  if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail_errno("cannot make the mount namespace private");
  }
}

bool in_user_namespace() {
  return g_user_namespace;
}

Sandbox::Sandbox(const Scenario& scenario, SandboxOptions options) {
  UniqueFd host_tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!host_tmp.valid()) fail_errno("cannot open /tmp");
  try {
    // A staging tmpfs holds the driver model's mount point and the host's
    // device nodes; the private /tmp mounted last hides it.
    mount_over("/tmp", "tmpfs", "mode=0700");
    const std::string tree = options.plain ? "/tmp/plain" : "/tmp/fuse";
    if (options.plain) {
      lay_out_plain(scenario, tree);
    } else {
      make_dirs(tree, 0755);
      start_server(scenario, options.live, tree);
    }
    build_dev();
    build_sys(scenario.pci);
    for (const char* root : kDriverRoots) {
      if (!has_tree(scenario, root)) continue;
      make_dirs(root, 0755);
      bind_mount(tree + root, root);
    }
    // libpciaccess opens /proc/mtrr for writing when the PCI system starts,
    // to set memory types of BAR mappings; the host's is never reached.
    if (exists("/proc/mtrr")) {
      bind_mount("/dev/null", "/proc/mtrr");
      mounts_.push_back("/proc/mtrr");
    }
    build_tmp(host_tmp.get());
  } catch (...) {
    unmount_all();
    throw;
  }
}

Sandbox::~Sandbox() {
  unmount_all();
}

DriverClient& Sandbox::driver() {
  if (!client_) throw std::runtime_error("plain files have no driver model to inspect");
  return *client_;
}

// The server is a child process that shares this mount namespace; it mounts
// the model itself and reports when it is ready.
void Sandbox::start_server(const Scenario& scenario, bool live, const std::string& mountpoint) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    fail_errno("cannot make the driver model's control socket");
  }
  UniqueFd ours(sockets[0]), theirs(sockets[1]);
  pid_t pid = ::fork();
  if (pid < 0) fail_errno("cannot start the driver model");
  if (pid == 0) {
    ours.reset();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The server shares the terminal's process group: its interrupt, quit
    // and hangup are the command's to act on, and the server ends when its
    // control socket closes.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) ::signal(sig, SIG_IGN);
    int status = 0;
    try {
      DriverModel model(scenario, live);
      serve_driver(model, mountpoint, theirs.get());
    } catch (const std::exception& e) {
      status = 1;
      try {
        send_message(theirs.get(), {{"error", e.what()}});
      } catch (const std::exception&) {
        // The caller has gone; nobody is left to tell.
      }
    }
    ::_exit(status);
  }
  theirs.reset();
  server_ = pid;
  client_ = std::make_unique<DriverClient>(std::move(ours));
  client_->wait_ready();
}

// Closing the control socket ends the server, which unmounts the model.
int Sandbox::stop_server() {
  client_.reset();
  int status = 0;
  if (server_ > 0) {
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
  }
  return status;
}

int Sandbox::shut_down() {
  return unmount_all();
}

void Sandbox::mount_over(const char* target, const char* type, const char* options) {
  if (::mount("qvnsim", target, type, MS_NOSUID, options) != 0) {
    fail_errno(std::string("cannot mount a ") + type + " over " + target);
  }
  mounts_.push_back(target);
}

void Sandbox::build_dev() {
  make_dirs("/tmp/dev", 0755);
  std::vector<std::string> kept;
  for (const char* name : kDevNodes) {
    const std::string host = std::string("/dev/") + name;
    if (!exists(host)) continue;
    make_file("/tmp/dev/" + std::string(name));
    bind_mount(host, "/tmp/dev/" + std::string(name));
    kept.push_back(name);
  }
  mount_over("/dev", "tmpfs", "mode=0755");
  for (const std::string& name : kept) {
    make_file("/dev/" + name);
    bind_mount("/tmp/dev/" + name, "/dev/" + name);
  }
  const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [target, path] : links) {
    make_link(target, path);
  }
  make_dirs("/dev/shm", 01777);
  if (::mount("qvnsim", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    fail_errno("cannot mount /dev/shm");
  }
}

void Sandbox::build_sys(const PciBus& bus) {
  mount_over("/sys", "tmpfs", "mode=0755");
  make_dirs("/sys/class", 0755);
  make_dirs("/sys/kernel/debug", 0700);
  make_dirs("/sys/devices", 0755);
  lay_out_pci_bus(bus);
}

// The private /tmp shows every entry of the host's /tmp, bound back, except
// the trace log, so that a build or checkout under /tmp stays reachable.
void Sandbox::build_tmp(int host_tmp) {
  mount_over("/tmp", "tmpfs", "mode=1777");
  UniqueFd listed(::dup(host_tmp));
  DIR* dir = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (dir == nullptr) fail_errno("cannot list the host's /tmp");
  (void)listed.release();  // the directory stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  const std::string host = "/proc/self/fd/" + std::to_string(host_tmp) + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kPrivateTmpEntry) continue;
    const std::string source = host + name;
    const std::string target = "/tmp/" + name;
    struct stat st = {};
    if (::lstat(source.c_str(), &st) != 0) continue;
    try {
      if (S_ISLNK(st.st_mode)) {
        char link_target[4096];
        ssize_t n = ::readlink(source.c_str(), link_target, sizeof link_target - 1);
        if (n > 0) {
          link_target[n] = '\0';
          if (::symlink(link_target, target.c_str()) != 0) continue;
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        make_dirs(target, 0755);
      } else {
        make_file(target);
      }
      bind_mount(source, target);
    } catch (const std::exception&) {
      // An entry that cannot be bound is left out; none of them is ours.
    }
  }
}

int Sandbox::unmount_all() {
  // Everything above the staging tmpfs first, then the driver model, whose
  // mount point lies on the staging tmpfs, then the staging tmpfs itself.
  for (size_t i = mounts_.size(); i > 1; --i) ::umount2(mounts_[i - 1].c_str(), MNT_DETACH);
  int status = stop_server();
  if (!mounts_.empty()) ::umount2(mounts_[0].c_str(), MNT_DETACH);
  mounts_.clear();
  return status;
}

}  // namespace qvnsim
