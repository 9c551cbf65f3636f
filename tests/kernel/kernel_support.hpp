#pragma once

// Helpers for tests that run against the kernel's own WireGuard module, inside the throwaway VM
// that tests/kernel/run-suite.sh boots. They change the host's links freely, so outside such a VM
// (no RUN_IN_VM, or no module) every test skips.

#include <sys/random.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/key.hpp"

namespace wgk::kernel {

inline bool insideKernelVm() {
  const char* vm = std::getenv("RUN_IN_VM");
  return vm != nullptr && std::string(vm) == "1" &&
         std::filesystem::exists("/sys/module/wireguard");
}

#define WGK_REQUIRE_KERNEL_VM()                                                  \
  do {                                                                           \
    if (!::wgk::kernel::insideKernelVm())                                        \
      GTEST_SKIP() << "needs the kernel WireGuard module inside the suite's VM"; \
  } while (0)

struct CommandResult {
  int status = -1;  // the exit status, or -1 when the command did not exit normally
  std::string output;
};

// Runs a shell command (stderr joined to stdout) for the independent view of `ip` and `wg`.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The command's output; a failing command fails the test that asked.
inline std::string output(const std::string& command) {
  CommandResult result = run(command);
  EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
  return result.output;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline WireGuardKey randomKey() {
  WireGuardKey key;
  size_t done = 0;
  while (done < key.bytes.size()) {
    ssize_t n = ::getrandom(key.bytes.data() + done, key.bytes.size() - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  return key;
}

// A private key as the kernel keeps it: Curve25519 clears and sets these bits itself.
inline WireGuardKey clampedPrivateKey() {
  WireGuardKey key = randomKey();
  key.bytes[0] &= 248;
  key.bytes[31] = static_cast<std::uint8_t>((key.bytes[31] & 127) | 64);
  return key;
}

// A link made for one test, deleted when the test ends however it ends.
class ScopedLink {
 public:
  explicit ScopedLink(std::string name, bool create = true) : name_(std::move(name)) {
    if (create) output("ip link add " + name_ + " type wireguard");
  }
  ~ScopedLink() {
    if (!leave_) run("ip link del " + name_);
  }
  // For a link too costly to delete; the VM is thrown away with it.
  void leaveInPlace() { leave_ = true; }
  ScopedLink(const ScopedLink&) = delete;
  ScopedLink& operator=(const ScopedLink&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool leave_ = false;
};

}  // namespace wgk::kernel
