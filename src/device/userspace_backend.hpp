#pragma once

#include <chrono>
#include <string>

namespace wgk {

// Where userspace implementations put their configuration sockets; /var/run/wireguard unless
// changed (tests point it at a temporary folder). Safe to change while other threads use it.
void setUserspaceSocketDir(std::string dir);
std::string userspaceSocketDir();

// How long one transaction with a device (connect, request, whole reply) may take before it
// fails with "... timed out" and its connection is closed, never reused; 10 s unless changed.
void setUserspaceTimeout(std::chrono::milliseconds timeout);

// Replies larger than this are refused rather than read without end.
inline constexpr std::size_t kMaxUapiReplySize = std::size_t{64} << 20;

}  // namespace wgk
