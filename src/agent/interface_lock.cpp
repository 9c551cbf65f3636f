/*
 * Keeps two agents off one interface by holding flock locks on files named after what identifies
 * it. The target is looked up first, its file names are derived from that, and take locks them
 * inside a directory that was opened and checked beforehand. Taking again with a fuller target,
 * once the link or socket exists, adds only the new locks.
 */
#include "agent/interface_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/errno_text.hpp"
#include "common/text.hpp"
#include "device/userspace_backend.hpp"

namespace wgk {
namespace {

constexpr const char* kDefaultDirectory = "/run/wgkeeper";

// A name as one file name: bytes other than letters, digits, '.', '_' and '-' as %XX.
std::string fileSafe(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Unsigned, because a negative char would index kHexDigits out of range. '%' is not plain
    // either, so different names never share a file: "wg 0" becomes "wg%200", while a literal
    // "wg%200" becomes "wg%25200".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> lockFileNames(const LockTarget& target) {
  // In namespace 5, wg0 with link index 7 gives "net-5.name-wg0.lock" and "net-5.link-7.lock". The
  // socket's name leaves the namespace out, as one socket can be reached from several.
  const std::string net = "net-" + std::to_string(target.netns);
  std::vector<std::string> names = {net + ".name-" + fileSafe(target.name) + ".lock"};
  if (target.linkIndex)
    names.push_back(net + ".link-" + std::to_string(*target.linkIndex) + ".lock");
  if (target.socket) {
    names.push_back("socket-" + std::to_string(target.socket->device) + "-" +
                    std::to_string(target.socket->inode) + ".lock");
  }
  return names;
}

LockTarget currentLockTarget(Agent& agent) {
  LockTarget target;
  target.name = agent.interfaceName;
  struct stat st {};
  if (::stat("/proc/self/ns/net", &st) == 0) target.netns = st.st_ino;
  // A lookup that fails leaves the name's lock to stand for the interface.
  if (agent.links.linkByName) {
    if (auto index = agent.links.linkByName(agent.interfaceName)) target.linkIndex = *index;
  }
  // Followed through symlinks: every name of the socket leads to the one inode.
  const std::string socket = userspaceSocketDir() + "/" + agent.interfaceName + ".sock";
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    target.socket = LockTarget::Socket{static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino)};
  }
  return target;
}

std::string lockDirectoryPath() {
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr || *runtime == '\0') return kDefaultDirectory;
  // systemd joins several RuntimeDirectory= entries with ':'; the unit's own comes first.
  const std::string value = runtime;
  // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and the whole value is
  // kept.
  return value.substr(0, value.find(':'));
}

Result<UniqueFd> openLockDirectory(const std::string& path) {
  auto failed = [&](std::string_view step, int err) {
    return fail(
        "failed to " + std::string(step) + " lock directory " + path + ": " + errnoText(err), err);
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failed("make", errno);
  // The checks below use this descriptor, not the path, so they apply to the very directory the
  // lock files are later opened in.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed("open", errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return failed("open", errno);
  if (st.st_uid != ::geteuid()) {
    return fail("lock directory " + path + " is owned by uid " + std::to_string(st.st_uid) +
                    ", not uid " + std::to_string(::geteuid()),
                EPERM);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("lock directory " + path + " is writable by other users", EPERM);
  }
  return dir;
}

Status InterfaceLock::take(const LockTarget& target) {
  for (const std::string& name : lockFileNames(target)) {
    // Not just a saving: flock belongs to the open file description, so opening the file again and
    // locking it would conflict with this process's own hold.
    if (std::find(held_.begin(), held_.end(), name) != held_.end()) continue;
    // No O_TRUNC, as the file may still carry another holder's PID; it is emptied only once the
    // lock is ours. O_CLOEXEC keeps a program started by exec from inheriting the descriptor and
    // holding the lock after this process ends.
    UniqueFd file(
        ::openat(directory_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errnoError(errno);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return fail("another wgkeeper is managing it", err);
      return errnoError(err);
    }
    // For whoever wants to know which process holds it; the lock itself is the flock.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) == 0) {
      [[maybe_unused]] ssize_t n = ::pwrite(file.get(), pid.data(), pid.size(), 0);
    }
    held_.push_back(name);
    // Closing the descriptor would release the lock, so it is kept as long as the object lives.
    files_.push_back(std::move(file));
  }
  return ok();
}

}  // namespace wgk
