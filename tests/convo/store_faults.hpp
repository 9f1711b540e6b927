#pragma once
// Faults of the store's folder that the kernel itself gives the store's code, for a call made on
// a thread of its own:
// - as a user: the thread is refused what file modes refuse. Tests run as root, which passes over
//   them; the thread drops the two capabilities that do so (for itself alone, as capabilities
//   are per thread), so a folder of mode 000 is refused to it as to its owner without root.
// - a listing that breaks off: each listing of the folder gets its first batch of names and then
//   fails with EIO, as a failing disk or a network file system's can. A seccomp filter of the
//   thread hands its getdents64 calls to this process, which lets the first of each open listing
//   of that folder through (the directory's position still 0) and fails the others.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrelo::testing {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kAuditArch = 0;
#endif

// While it lives, the calling thread is refused what file modes refuse.
class AsAUser {
 public:
  AsAUser() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, dropped);
  }
  ~AsAUser() { ::syscall(SYS_capset, &header_, saved_); }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// Hands the calling thread's getdents64 calls to the returned descriptor; -1 when this system
// does not let it.
inline int listen_to_listings() {
  if (kAuditArch == 0) return -1;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// The position of an open descriptor of this process, from /proc.
inline long long position_of(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  long long pos = -1;
  while (info >> key) {
    if (key == "pos:") {
      info >> pos;
      break;
    }
  }
  return pos;
}

inline std::filesystem::path target_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// A thread that runs one call under the faults asked for.
class FaultyThread {
 public:
  struct Faults {
    bool as_a_user = false;
    // The folder whose listings break off after their first batch.
    std::optional<std::filesystem::path> listings_break;
  };

  explicit FaultyThread(Faults faults) : faults_(std::move(faults)) {
    if (faults_.listings_break) folder_ = std::filesystem::canonical(*faults_.listings_break);
  }

  // Whether listings can be made to break here (a seccomp filter that hands calls over).
  static bool listings_can_break() {
    int fd = -1;
    std::thread([&] { fd = listen_to_listings(); }).join();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  template <typename F>
  auto run(F call) -> decltype(call()) {
    using R = decltype(call());
    std::optional<R> result;
    std::promise<int> listener;
    const int done = ::eventfd(0, EFD_CLOEXEC);
    std::thread worker([&] {
      listener.set_value(faults_.listings_break ? listen_to_listings() : -1);
      {
        std::optional<AsAUser> user;
        if (faults_.as_a_user) user.emplace();
        result.emplace(call());
      }
      const std::uint64_t one = 1;
      (void)!::write(done, &one, sizeof one);
    });
    const int fd = listener.get_future().get();
    if (faults_.listings_break && fd < 0) listener_failed_ = true;
    serve(fd, done);
    worker.join();
    if (fd >= 0) ::close(fd);
    ::close(done);
    return std::move(*result);
  }

  // How many listings of the folder were broken off, and whether the filter was refused.
  int listings_broken() const { return broken_; }
  bool listener_failed() const { return listener_failed_; }

 private:
  // Answers the worker's listing calls until it is done.
  void serve(int fd, int done) {
    if (fd < 0) {
      std::uint64_t n = 0;
      (void)!::read(done, &n, sizeof n);
      return;
    }
    seccomp_notif_sizes sizes{};
    ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    std::vector<char> asked(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answer(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    while (true) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[0].revents & POLLIN) {
        std::memset(asked.data(), 0, asked.size());
        auto* req = reinterpret_cast<seccomp_notif*>(asked.data());
        if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, req) == 0) {
          auto* resp = reinterpret_cast<seccomp_notif_resp*>(answer.data());
          std::memset(resp, 0, answer.size());
          resp->id = req->id;
          const int listed = static_cast<int>(req->data.args[0]);
          if (target_of(listed) == folder_ && position_of(listed) != 0) {
            resp->error = -EIO;
            ++broken_;
          } else {
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
          }
          (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, resp);
        }
        continue;
      }
      if (waits[1].revents & POLLIN) return;
    }
  }

  Faults faults_;
  std::filesystem::path folder_;
  int broken_ = 0;
  bool listener_failed_ = false;
};

}  // namespace vantrelo::testing
