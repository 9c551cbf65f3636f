#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace wgk {

// One agent per interface. The hold is an flock(2) on files in a folder only the agent's own
// user may write ($RUNTIME_DIRECTORY, else /run/wgkeeper), so no other user can take it first,
// and the kernel lets go however the process ends, so a crashed agent leaves no stale lock.
//
// An interface has several names (the one given, its alternative names, a symlink to a
// userspace device's socket), so the locks are keyed by what they all lead to: within the
// network namespace (its inode), the link's index; for a userspace device, wherever it is
// reached from, the inode of its configuration socket. The name given is locked too, as it is
// all there is before the interface exists. So the order is: at start, the name, and the link
// and socket that already exist; once provisioning made the interface, its link and socket as
// well. A second agent is refused at whichever of these it meets first, before it changes
// anything. Agents meet only when they share the folder: the same user and the same
// $RUNTIME_DIRECTORY.

// What is known of the interface when a lock is taken.
struct LockTarget {
  std::uint64_t netns = 0;  // inode of /proc/self/ns/net; 0 when it cannot be read
  std::string name;
  std::optional<int> linkIndex;
  struct Socket {
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::optional<Socket> socket;
};

// The lock files' names for the target, in the order they are taken: the name's first.
std::vector<std::string> lockFileNames(const LockTarget& target);

// The agent's interface as it is now: namespace, name, and the link and userspace socket when
// they exist.
LockTarget currentLockTarget(Agent& agent);

// The folder: the first entry of $RUNTIME_DIRECTORY (systemd's RuntimeDirectory=), else
// /run/wgkeeper, made mode 0700 when missing. Refused unless it is a directory (not a symlink)
// owned by this process's user that no other user may write.
std::string lockDirectoryPath();
Result<UniqueFd> openLockDirectory(const std::string& path);

// The locks one process holds, for the process's life.
class InterfaceLock {
 public:
  explicit InterfaceLock(UniqueFd directory) : directory_(std::move(directory)) {}

  // Takes every lock of the target this object does not hold yet, writing this process's PID
  // into each file. One that another holder has: "another wgkeeper is managing it" (EWOULDBLOCK),
  // with the locks taken so far kept.
  Status take(const LockTarget& target);

 private:
  UniqueFd directory_;
  std::vector<std::string> held_;
  std::vector<UniqueFd> files_;
};

}  // namespace wgk
