// Path canonicalisation and whole-file reads, with failures worded the way the OS reports them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/draft.h"

namespace skyvane {
namespace {

// "No such file or directory" -> "no such file or directory".
std::string errnoText(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Lexical clean of an absolute path: one separator between elements, no "." elements, ".."
// removes the element before it (dropped at the root), no trailing separator but for "/".
std::string cleanAbsolute(const std::string& path) {
  // "/a//b/../c/" yields a, b, then ".." removes b, then c; the empty elements add nothing, and
  // the result is "/a/c".
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    // After the last element j equals the size, so i moves past it and the loop ends.
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The home directory from the user database: by name, or of the process's user when empty.
Result<std::string> homeDirectory(const std::string& user) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest; 16384 bytes serve as the start then.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  const uid_t uid = getuid();
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = user.empty() ? getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)
                                : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB; after
    // that ERANGE is reported as a lookup error.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // pw_dir points into buf, so the text is copied out before buf goes away.
    if (found != nullptr) return std::string(pw.pw_dir != nullptr ? pw.pw_dir : "");
    // These codes are ways in which systems report a missing entry, so they lead to the "unknown
    // user" messages below.
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
      if (user.empty()) return Error{fmt::format("user: lookup userid {}: {}", uid, errnoText(rc))};
      return Error{fmt::format("user: lookup username {}: {}", user, errnoText(rc))};
    }
    if (user.empty()) return Error{fmt::format("user: unknown userid {}", uid)};
    return Error{fmt::format("user: unknown user {}", user)};
  }
}

}  // namespace

// Rewrites path in place, and only on success. The work is lexical apart from the home and working
// directory lookups: symbolic links are not resolved and the target need not exist.
Result<void> canonizePath(std::string& path) {
  if (path.empty()) return Error{"empty path"};
  std::string p = path;
  if (p[0] == '~') {
    const std::size_t slash = p.find('/');
    // "~bob/x" splits into "~bob" and "x"; "~/x" leaves an empty user name, which selects the
    // process's own user. Without a slash the whole text is the user part.
    const std::string userPart = p.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : p.substr(slash + 1);
    auto home = homeDirectory(userPart.substr(1));
    if (!home) return home.error();
    // With an empty home directory only the rest remains, and the next step resolves it against
    // the working directory.
    p = home->empty() ? rest : rest.empty() ? *home : *home + "/" + rest;
  }
  if (p.empty() || p[0] != '/') {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
      // Only a buffer that is too small is worth another try, up to 1 MiB.
      if (errno != ERANGE || buf.size() >= (std::size_t{1} << 20)) {
        return Error{fmt::format("getwd: {}", errnoText(errno))};
      }
      buf.resize(buf.size() * 2);
    }
    p = std::string(buf.data()) + "/" + p;
  }
  path = cleanAbsolute(p);
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFile(path, kMaxFileSize);
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  // Non-blocking open, so that a FIFO cannot hold the load (nor a stop signal behind it) in
  // open; only a regular file is then read, so nothing can hold it in read either.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, errnoText(errno))};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error{fmt::format("stat {}: {}", path, errnoText(errno))};
  // A directory fails in read, with the system's own words.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Error{fmt::format("read {}: not a regular file", path)};
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Error{fmt::format("read {}: file too large (over {} bytes)", path, limit)};
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("read {}: {}", path, errnoText(errno))};
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return Error{fmt::format("read {}: file too large (over {} bytes)", path, limit)};
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace skyvane
