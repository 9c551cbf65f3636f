#pragma once

#include <string>

#include "common/error.hpp"

namespace wgk {

// Holds the interface for this process's life: binds the abstract unix socket
// "\0wgkeeper/NAME". Abstract names belong to the network namespace, need no file and are
// released by the kernel however the process ends, so a crashed agent never leaves a stale
// lock. Fails with EADDRINUSE while another process holds the interface in this namespace.
Status lockInterface(const std::string& name);

}  // namespace wgk
