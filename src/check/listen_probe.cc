#include "check/listen_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "http/address.h"

namespace skyvane::check {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// 0 on success, else the errno of the first step that failed; `step` names it.
int tryBind(const http::ListenAddr& a, std::string& step) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = a.host.empty();
  in6_addr v6{};
  in_addr v4{};
  int family = AF_INET6;
  if (!wildcard) {
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
      wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
    } else if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1) {
      family = AF_INET;
      wildcard = v4.s_addr == htonl(INADDR_ANY);
    } else {
      step = "lookup";
      return EINVAL;
    }
  }
  // A wildcard address takes one dual-stack socket where the system has IPv6, like the server.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && wildcard && family == AF_INET6) {
    family = AF_INET;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    step = "socket";
    return errno;
  }
  const Fd sock(fd);
  const int on = 1;
  const int off = 0;
  if (family == AF_INET6 && wildcard) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_addr = wildcard ? in6addr_any : v6;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    s4->sin_addr.s_addr = wildcard ? htonl(INADDR_ANY) : v4.s_addr;
    len = sizeof *s4;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    step = "bind";
    return errno;
  }
  if (listen(fd, 1) != 0) {
    step = "listen";
    return errno;
  }
  return 0;
}

// Socket inodes of the sockets listening on `port` in the process's network namespace.
std::set<unsigned long> listeningInodes(pid_t pid, unsigned port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the header
    // Bounded: a namespace's table, read line by line.
    for (int n = 0; n < 1000000 && std::getline(in, line); ++n) {
      char local[64] = {};
      char remote[64] = {};
      unsigned state = 0;
      unsigned long inode = 0;
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*u %*u %lu", local, remote,
                      &state, &inode) != 4) {
        continue;
      }
      const std::string_view l = local;
      const std::size_t colon = l.rfind(':');
      if (colon == std::string_view::npos || state != 0x0A) continue;  // 0A: LISTEN
      unsigned long p = std::strtoul(std::string(l.substr(colon + 1)).c_str(), nullptr, 16);
      if (p == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether every socket in `inodes` is open in the process; fails when its descriptors cannot be
// read.
Result<bool> ownsAll(pid_t pid, std::set<unsigned long> inodes) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Error{fmt::format("open {}: {}", dir, ErrnoText(errno))};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the check runs on one thread
  for (dirent* e = readdir(d); e != nullptr && !inodes.empty(); e = readdir(d)) {
    char target[128] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.erase(inode);
  }
  closedir(d);
  return inodes.empty();
}

// A port below the system's first unprivileged one needs CAP_NET_BIND_SERVICE, which the checked
// process may lack although the check (run as root) has it.
Result<void> privilegeOf(pid_t pid, unsigned port) {
  unsigned first = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first;
  if (port >= first) return Ok();
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  for (int n = 0; n < 200 && std::getline(status, line); ++n) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr unsigned kNetBindService = 10;
    if ((caps >> kNetBindService & 1u) != 0) return Ok();
    return Error{
        fmt::format("process {} may not listen on port {} (below {}, no "
                    "CAP_NET_BIND_SERVICE): bind: permission denied",
                    pid, port, first)};
  }
  return Ok();
}

}  // namespace

Result<void> ProbeListen(const std::string& address, std::optional<pid_t> owner) {
  auto parsed = http::ParseListenAddress(address);
  if (!parsed) return std::move(parsed).error();
  if (owner) {
    if (auto r = privilegeOf(*owner, parsed->port); !r) {
      return Error{fmt::format("listen tcp {}: {}", address, r.error().message)};
    }
  }
  std::string step;
  const int err = tryBind(*parsed, step);
  if (err == 0) return Ok();
  const std::string text = fmt::format("listen tcp {}: {}: {}", address, step, ErrnoText(err));
  if (err != EADDRINUSE || !owner) return Error{text};
  const auto inodes = listeningInodes(*owner, parsed->port);
  if (inodes.empty()) {
    return Error{fmt::format("{} (no listening socket on port {} in the network of process {})",
                             text, parsed->port, *owner)};
  }
  const Result<bool> owned = ownsAll(*owner, inodes);
  if (!owned)
    return Error{fmt::format("{} (cannot tell its holder: {})", text, owned.error().message)};
  if (*owned) return Ok();
  return Error{fmt::format("{} (held by a process other than {})", text, *owner)};
}

}  // namespace skyvane::check
