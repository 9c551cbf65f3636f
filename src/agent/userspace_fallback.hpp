#pragma once

#include <chrono>
#include <string>

#include "agent/agent.hpp"
#include "common/error.hpp"

namespace wgk {

// Names the program to run when the kernel cannot make WireGuard links; empty or unset: none.
inline constexpr const char* kUserspaceImplementationEnv = "WGKEEPER_USERSPACE_IMPLEMENTATION";

inline constexpr std::chrono::milliseconds kUserspaceStartTimeout{10000};

// Runs `program` with the agent's interface name as its only argument and waits until the device it
// makes can be looked up as a link and answers the device client. The program may daemonize or
// stay in the foreground; it is not waited for, only reaped when it ends.
Status startUserspaceWireGuard(const Agent& agent, const std::string& program,
                               std::chrono::milliseconds timeout = kUserspaceStartTimeout);

}  // namespace wgk
